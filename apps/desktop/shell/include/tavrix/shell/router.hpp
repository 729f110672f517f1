#pragma once
// The one handler of the page's command calls. It matches the 14 command
// names exactly, reads each command's named arguments, answers the five quick
// commands before it returns and starts the nine others as tasks.
//
// Each body plugs in through `CommandBodies`; a name whose body is not wired
// is not handled, so the bridge rejects the call as not found.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/common/json.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/shell/command_error.hpp"
#include "tavrix/webview/responder.hpp"

namespace tavrix::shell {

template <class T>
using Task = boost::asio::awaitable<T>;

enum class Command {
  open_external,
  cli_tool_result,
  cli_login_cancel,
  desktop_oauth_listen,
  desktop_oauth_cancel,
  cli_status,
  cli_login_start,
  cli_history_delete,
  cli_session_open,
  cli_send,
  cli_interrupt,
  cli_session_close,
  cli_sign_out,
  desktop_oauth_wait,
};

// Exact, whole, case-sensitive match of a command name.
std::optional<Command> match_command(std::string_view name) noexcept;
std::string_view command_name(Command c) noexcept;
// The five that answer before the router returns.
bool is_quick(Command c) noexcept;

using CliResult = Result<JsonText, CommandError>;

struct CommandBodies {
  // Quick bodies: run on the thread that delivers the call.
  std::function<Result<void, std::string>(const std::string& url)> open_external;
  std::function<CliResult(const Uuid& turn_id, const std::string& call_id, bool ok, json::Value result)>
      cli_tool_result;
  std::function<JsonText(const Uuid& login_id)> cli_login_cancel;
  std::function<Result<JsonText, std::string>(const std::string& state)> desktop_oauth_listen;
  std::function<Result<void, std::string>(const std::string& session)> desktop_oauth_cancel;

  // Task bodies: run on the runtime.
  std::function<Task<CliResult>()> cli_status;
  std::function<Task<CliResult>(std::string provider)> cli_login_start;
  std::function<Task<CliResult>(std::string provider)> cli_history_delete;
  // `params` is an object or an array (the record's reader takes both).
  std::function<Task<CliResult>(json::Value params)> cli_session_open;
  // The record's reader for the argument check: the reason `params` cannot
  // be read, or nullopt. Unset: only the object-or-array test.
  std::function<std::optional<std::string>(const json::Value& params)> session_open_check;
  std::function<Task<CliResult>(Uuid session_id, std::string text, std::string context)> cli_send;
  std::function<Task<CliResult>(Uuid session_id)> cli_interrupt;
  std::function<Task<CliResult>(Uuid session_id, std::optional<bool> delete_history)> cli_session_close;
  std::function<Task<CliResult>()> cli_sign_out;
  std::function<Task<Result<JsonText, std::string>>(std::string session, std::optional<std::uint64_t> timeout_secs)>
      desktop_oauth_wait;

  bool has(Command c) const noexcept;
};

// Starts a detached task on the asynchronous runtime.
using Spawner = std::function<void(Task<void>)>;

class Router {
 public:
  Router(CommandBodies bodies, Spawner spawn)
      : bodies_(std::make_shared<const CommandBodies>(std::move(bodies))), spawn_(std::move(spawn)) {}

  // True when the call was taken (whatever its outcome); false for a name
  // that is none of the 14 or whose body is not wired.
  bool route_command(webview::Call& call) const;

 private:
  void run_quick(Command c, webview::Call& call) const;
  static Task<void> run_task(std::shared_ptr<const CommandBodies> bodies, Command c, webview::Call call);

  std::shared_ptr<const CommandBodies> bodies_;  // tasks keep it alive
  Spawner spawn_;
};

}  // namespace tavrix::shell
