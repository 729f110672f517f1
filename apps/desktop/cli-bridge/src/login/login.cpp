#include <algorithm>
#include <atomic>
#include <variant>

#include "tavrix/bridge/child_env.hpp"
#include "tavrix/bridge/locate.hpp"
#include "tavrix/bridge/login.hpp"
#include "tavrix/bridge/provider_arg.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/common/utf8.hpp"
#include "tavrix/process/process.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::bridge {

namespace {

struct Line {
  std::string text;
};
struct Overflow {};      // a line past its cap
struct ReaderEnded {};   // one output pipe is done
struct Exited {
  std::optional<process::ExitStatus> status;
};
struct Aborted {};
using Signal = std::variant<Line, Overflow, ReaderEnded, Exited, Aborted>;

}  // namespace

struct LoginTask::State {
  std::mutex mu;
  bool finished = false;
  bool aborted = false;
  process::Child* child = nullptr;  // set while the task owns a live child
  std::optional<rt::Sender<Signal>> wake;
};

void LoginTask::abort() noexcept {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (state_->finished || state_->aborted) return;
  state_->aborted = true;
  // Child::kill_group does nothing once the child is reaped.
  if (state_->child != nullptr) state_->child->kill_group();
  if (state_->wake) (void)state_->wake->try_send(Aborted{});
}

bool LoginTask::finished() const noexcept {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

void LoginRegistry::insert(const Uuid& id, PendingLogin login) {
  std::lock_guard lock(mu_);
  logins_.insert_or_assign(id, std::move(login));
}

bool LoginRegistry::cancel(const Uuid& id) {
  std::lock_guard lock(mu_);
  auto it = logins_.find(id);
  if (it == logins_.end()) return false;
  PendingLogin login = std::move(it->second);
  logins_.erase(it);
  login.task.abort();
  return true;
}

std::size_t LoginRegistry::size() const {
  std::lock_guard lock(mu_);
  return logins_.size();
}

namespace {

// Lines of one pipe into the signal channel. Past a line's cap or after
// invalid UTF-8 nothing more is sent, but the pipe is drained to its end so
// the child never blocks on it.
rt::Task<void> forward_login_lines(process::PipeReader pipe, std::size_t line_cap, rt::Sender<Signal> tx) {
  process::LineReader lines(std::move(pipe), line_cap);
  bool forwarding = true;
  for (;;) {
    auto next = co_await lines.next();
    if (!next) {
      if (next.error() == process::LineError::failed) break;
      if (forwarding) (void)tx.try_send(Overflow{});
      forwarding = false;
      continue;
    }
    if (!*next) break;
    if (!forwarding) continue;
    if (!utf8::is_valid(**next)) {
      forwarding = false;
      continue;
    }
    (void)tx.try_send(Line{std::move(**next)});
  }
  (void)tx.try_send(ReaderEnded{});
}

// `ended` is the child's exited(): it only looks, so the group kill at the
// end still reaches what the CLI left running.
rt::Task<void> watch_exit(rt::Task<process::ExitStatus> ended, rt::Sender<Signal> tx) {
  auto status = co_await std::move(ended);
  (void)tx.try_send(Exited{status});
}

// Clears the handle's view of the child before the child itself is dropped.
struct ChildRegistration {
  std::shared_ptr<LoginTask::State> state;
  ChildRegistration(std::shared_ptr<LoginTask::State> s, process::Child* c) : state(std::move(s)) {
    std::lock_guard lock(state->mu);
    state->child = c;
  }
  ~ChildRegistration() {
    std::lock_guard lock(state->mu);
    state->child = nullptr;
    state->finished = true;
  }
  ChildRegistration(const ChildRegistration&) = delete;
  ChildRegistration& operator=(const ChildRegistration&) = delete;
};

struct RunLogin {
  Uuid id;
  LoginEmitter emit;
  std::shared_ptr<LoginTask::State> state;
  LoginOptions opts;

  bool aborted() {
    std::lock_guard lock(state->mu);
    return state->aborted;
  }
  void send(std::string payload) {
    if (aborted() || !emit) return;
    emit(kLoginEventName, std::move(payload));
  }
};

rt::Task<void> run_login(RunLogin run, process::Child child, rt::Sender<Signal> tx, rt::Receiver<Signal> rx) {
  ChildRegistration reg(run.state, &child);
  auto ex = co_await rt::this_executor();
  const auto deadline = std::chrono::steady_clock::now() + run.opts.limit;

  if (auto out = child.take_stdout()) rt::spawn(ex, forward_login_lines(std::move(*out), run.opts.line_cap, tx));
  if (auto err = child.take_stderr()) rt::spawn(ex, forward_login_lines(std::move(*err), run.opts.line_cap, tx));
  rt::spawn(ex, watch_exit(child.exited(), tx));

  LoginScanner scanner;
  std::size_t kept = 0;  // bytes of output taken in
  bool found = false;
  // A held http address went out: an https one may still follow, late, and
  // is sent as one more "url" event (the http one is only the CLI's local
  // callback, where the user cannot sign in).
  bool awaiting_https = false;
  bool overflow = false;
  bool timed_out = false;
  // A plain-http address is held back for a moment: a CLI may announce its
  // local callback server on the line before the https sign-in address.
  std::optional<std::chrono::steady_clock::time_point> http_hold;
  std::optional<process::ExitStatus> status;
  auto send_prompt = [&] {
    if (auto prompt = scanner.prompt()) {
      found = true;
      awaiting_https = !prompt->url.starts_with("https://");
      http_hold.reset();
      run.send(login_url_payload(run.id, prompt->url));
      if (prompt->code) run.send(login_code_payload(run.id, *prompt->code));
    }
  };
  for (;;) {
    std::optional<Signal> sig;
    if (!timed_out) {
      const auto now = std::chrono::steady_clock::now();
      if (http_hold && now >= *http_hold) {
        send_prompt();
        continue;
      }
      if (now >= deadline) {
        timed_out = true;
        child.kill();
        continue;
      }
      const auto until = http_hold ? std::min(*http_hold, deadline) : deadline;
      auto r = co_await rt::with_timeout(until - now, rx.recv());
      if (!r) continue;  // the hold or the limit passed: decided at the top
      sig = std::move(*r);
    } else {
      // Killed at the limit: wait for the end without a limit.
      sig = co_await rx.recv();
    }
    if (!sig) co_return;  // cannot happen while the handle holds a sender
    if (std::holds_alternative<Aborted>(*sig)) co_return;  // no event; the child dies with this frame
    if (auto* ended = std::get_if<Exited>(&*sig)) {
      status = ended->status;
      break;
    }
    if (timed_out) continue;
    if (std::holds_alternative<Overflow>(*sig)) {
      overflow = true;
      continue;
    }
    auto* line = std::get_if<Line>(&*sig);
    if (line == nullptr || overflow) continue;
    if (kept + line->text.size() + 1 > run.opts.text_cap) {
      overflow = true;
      continue;
    }
    kept += line->text.size() + 1;
    if (found && !awaiting_https) continue;  // later lines are no longer scanned
    line->text += '\n';
    scanner.feed(line->text);
    if (awaiting_https) {
      if (scanner.has_https()) {
        awaiting_https = false;
        run.send(login_url_payload(run.id, *scanner.url()));
      }
    } else if (scanner.has_https()) {
      send_prompt();
    } else if (!http_hold && scanner.url()) {
      http_hold = std::chrono::steady_clock::now() + run.opts.http_settle;
    }
  }
  if (!found && http_hold && !timed_out) send_prompt();

  if (timed_out) {
    run.send(login_error_payload(run.id, "login_timeout"));
  } else if (status && status->success() && !overflow) {
    run.send(login_done_payload(run.id));
  } else {
    run.send(login_error_payload(run.id, "login_failed"));
  }
  // The process tree: the child has ended but is not reaped yet, so its
  // group id is still its own.
  child.kill_group();
  (void)co_await child.wait();
}

}  // namespace

rt::Task<Result<std::string, CommandFailure>> cli_login_start(LoginRegistry& registry, LoginEmitter emit,
                                                             std::string provider, LoginOptions opts) {
  auto parsed = parse_provider_arg(provider);
  if (!parsed) co_return err(std::move(parsed).error());
  const Provider p = *parsed;

  const EnvPairs env = opts.env ? *opts.env : inherited_environment();
  auto cli = locate_cli(p, env);
  if (!cli) co_return err(CommandFailure{"cli_not_installed", "CLI not found"});

  const Uuid id = new_uuid_v4();
  process::SpawnSpec spec;
  spec.program = *cli;
  spec.args = login_args(p);
  spec.env = cli_child_env(env, *cli);
  spec.stdin_mode = process::StdinMode::null;

  auto ex = co_await rt::this_executor();
  auto started = process::spawn(ex, spec);
  if (!started) {
    co_return err(CommandFailure{"cli_crashed",
                                 "could not start the CLI login: " + std::string(process::to_text(started.error()))});
  }
  process::Child child = std::move(started).value();
  const int pid = child.pid();

  auto state = std::make_shared<LoginTask::State>();
  auto [tx, rx] = rt::unbounded_channel<Signal>();
  state->wake = tx;
  RunLogin run{id, std::move(emit), state, opts};
  rt::spawn(ex, run_login(std::move(run), std::move(child), std::move(tx), std::move(rx)));
  registry.insert(id, PendingLogin{static_cast<std::uint32_t>(pid), LoginTask(state)});

  std::string out;
  json::Writer(out).begin_object().member("loginId", id.to_string()).end_object();
  co_return out;
}

std::string cli_login_cancel(LoginRegistry& registry, const Uuid& login_id) {
  (void)registry.cancel(login_id);
  return "{}";
}

}  // namespace tavrix::bridge
