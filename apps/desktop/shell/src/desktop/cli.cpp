#include "tavrix/shell/cli_state.hpp"

#include <cstdlib>
#include <cstdio>

#include "tavrix/bridge/probe.hpp"
#include "tavrix/webview/webview.hpp"

namespace tavrix::shell {
namespace {

// Start-up registers CliState before the window exists, so a command that
// finds none means the start-up order broke.
CliState& registered(webview::App& app) {
  CliState* state = app.state<CliState>();
  if (!state) {
    std::fputs("tavrix-desktop: a CLI command ran before its state was registered\n", stderr);
    std::abort();
  }
  return *state;
}

CommandError to_command_error(bridge::CommandFailure failure) {
  return command_error_from_message(failure.code, std::move(failure.message));
}

// Named coroutines rather than lambda ones: GCC 12 mishandles lambda
// coroutines that both capture and take parameters.
Task<CliResult> cli_status_body() { co_return CliResult(co_await bridge::cli_status()); }

Task<CliResult> cli_login_start_body(webview::App* app, std::string provider) {
  CliState& state = registered(*app);
  // The emitter is a named value: a temporary inside the co_await below
  // would meet the same compiler fault.
  bridge::LoginEmitter emit = [app](std::string_view name, std::string payload) {
    app->emit(std::string(name), std::move(payload));
  };
  auto started = co_await bridge::cli_login_start(state.logins, std::move(emit), std::move(provider));
  if (!started) co_return err(to_command_error(std::move(started).error()));
  co_return CliResult(std::move(started).value());
}

}  // namespace

host::Task<host::ToolReply> AppToolCallSink::forward_call(host::ToolCallRequest request) {
  // Posting to the page never waits and never fails here: the webview
  // queues the event for the UI thread.
  webview::App* app = app_;
  host::ToolCallEmitter emit = [app](std::string_view event, std::string payload) {
    app->emit(std::string(event), std::move(payload));
    return true;
  };
  return host::relay_tool_call(pending_, std::move(emit), std::move(request));
}

CliResult cli_tool_result(host::PendingToolCalls& pending, const Uuid& turn_id, const std::string& call_id, bool ok,
                          json::Value result) {
  if (!host::complete_tool_call(pending, turn_id, call_id, ok, std::move(result)))
    return err(make_command_error(host::kStaleCallCode, host::kStaleCallMessage));
  return JsonText("{}");
}

void add_cli_bodies(CommandBodies& bodies, webview::App& app) {
  bodies.cli_status = [] { return cli_status_body(); };
  bodies.cli_login_start = [&app](std::string provider) { return cli_login_start_body(&app, std::move(provider)); };
  bodies.cli_login_cancel = [&app](const Uuid& login_id) -> JsonText {
    return bridge::cli_login_cancel(registered(app).logins, login_id);
  };
  bodies.cli_tool_result = [&app](const Uuid& turn_id, const std::string& call_id, bool ok, json::Value result) {
    return cli_tool_result(*registered(app).pending_tool_calls, turn_id, call_id, ok, std::move(result));
  };
}

}  // namespace tavrix::shell
