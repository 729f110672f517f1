#pragma once
// Logging in to a CLI without a terminal: the CLI's own login command runs
// as a child, its output is scanned for the sign-in URL and device code, and
// the web application hears about them as "cli://login" events.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavrix/bridge/command_failure.hpp"
#include "tavrix/bridge/environment.hpp"
#include "tavrix/bridge/provider.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::bridge {

// ---- The scan of the login output (pure) ----

struct LoginPrompt {
  std::string url;
  std::optional<std::string> code;
  friend bool operator==(const LoginPrompt&, const LoginPrompt&) = default;
};

// Removes terminal escape sequences (CSI, OSC, and two-character escapes).
std::string strip_ansi(std::string_view text);

// The same, fed chunk by chunk: a sequence may run across chunks.
class AnsiStripper {
 public:
  void feed(std::string_view text, std::string& out);

 private:
  enum class State { text, escape, csi, osc, osc_escape };
  State state_ = State::text;
};

// The first word holding "https://" gives the URL; only when no word holds
// one, the first "http://" word (a CLI may announce its local callback
// server before the sign-in address; the login task also gives an https
// address a moment to follow an http one, and sends one that comes later
// still as a second URL). Trailing . , ; ) > " ' are cut; the
// URL must be longer than eight bytes. The code is the first word that,
// trimmed of everything but ASCII letters, digits and '-', reads XXX-XXX
// with 3 to 5 upper-case letters or digits on each side.
std::optional<LoginPrompt> find_login_prompt(std::string_view text);

// find_login_prompt over text that arrives chunk by chunk, at a cost that
// grows with the new text only (the code is looked for once, in prompt()).
class LoginScanner {
 public:
  void feed(std::string_view text);
  // What find_login_prompt would give for everything fed so far.
  std::optional<LoginPrompt> prompt() const;
  // The URL alone, without the look for a code.
  std::optional<std::string> url() const;
  bool has_https() const;

 private:
  void look_at(std::string_view word);

  AnsiStripper stripper_;
  std::string plain_;           // the text without escape sequences
  std::size_t word_start_ = 0;  // where the word still open begins
  std::optional<std::string> https_, http_;
};

// ---- Events ----

inline constexpr std::string_view kLoginEventName = "cli://login";

// Payloads, members in sorted order.
std::string login_url_payload(const Uuid& id, std::string_view url);
std::string login_code_payload(const Uuid& id, std::string_view code);
std::string login_done_payload(const Uuid& id);
// `message` is "login_failed" or "login_timeout".
std::string login_error_payload(const Uuid& id, std::string_view message);

// Sends one event to every listener of the web application; may be called
// from the runtime's thread. A failed emit is the emitter's own business.
using LoginEmitter = std::function<void(std::string_view event_name, std::string payload_json)>;

// ---- The login task and the map of pending logins ----

// The CLI's login arguments: "auth" "login" for Claude, "login" for Codex.
std::vector<std::string> login_args(Provider p);

struct LoginOptions {
  std::optional<EnvPairs> env;  // this program's environment when absent
  std::chrono::steady_clock::duration limit = std::chrono::seconds(300);
  // The output kept and one line of it; past either the login counts as failed.
  std::size_t text_cap = std::size_t{8} << 20;
  std::size_t line_cap = std::size_t{8} << 20;
  // How long a plain-http address waits for an https one to follow.
  std::chrono::steady_clock::duration http_settle = std::chrono::milliseconds(500);
};

// The handle through which a running login task is stopped.
class LoginTask {
 public:
  struct State;
  explicit LoginTask(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}

  // From any thread. While the task still runs: SIGKILL to the login
  // child's process group (done before the child is reaped, so it can only
  // hit that group), then the task ends without another event. Once the task
  // has ended nothing is killed: the pid may be another program's by then.
  void abort() noexcept;
  bool finished() const noexcept;

 private:
  std::shared_ptr<State> state_;
};

struct PendingLogin {
  std::optional<std::uint32_t> pid;
  LoginTask task;
};

// The `logins` member of the shell's CliState: login id to PendingLogin
// behind a plain mutex.
class LoginRegistry {
 public:
  void insert(const Uuid& id, PendingLogin login);
  // Removes the entry; while the lock is held, stops its task if it still
  // runs. Gives whether there was an entry.
  bool cancel(const Uuid& id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<Uuid, PendingLogin> logins_;
};

// The `cli_login_start` body (a task command): {"loginId": "<uuid>"}, or
// "invalid_arguments" (unknown provider), "cli_not_installed" ("CLI not
// found"), "cli_crashed" ("could not start the CLI login: <reason>").
// `registry` must outlive the login task.
rt::Task<Result<std::string, CommandFailure>> cli_login_start(LoginRegistry& registry, LoginEmitter emit,
                                                             std::string provider, LoginOptions opts = {});

// The `cli_login_cancel` body (quick, any thread): always "{}".
std::string cli_login_cancel(LoginRegistry& registry, const Uuid& login_id);

}  // namespace tavrix::bridge
