#include "tavrix/shell/cli_state.hpp"

#include <cstdlib>
#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "tavrix/bridge/history.hpp"
#include "tavrix/bridge/probe.hpp"
#include "tavrix/bridge/provider_arg.hpp"
#include "tavrix/host/command_args.hpp"
#include "tavrix/host/open_session.hpp"
#include "tavrix/host/session_commands.hpp"
#include "tavrix/host/session_open.hpp"
#include "tavrix/runtime/blocking.hpp"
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

// The answer of a host operation: its JSON, or its host error as the page
// sees it.
CliResult host_failure(const host::HostError& e) { return err(to_command_error(host::map_host_error(e))); }

// g++ 12 reports a mismatched delete of this coroutine's own frame (Asio's
// frame allocator) where there is none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<CliResult> cli_session_open_body(webview::App* app, json::Value params) {
  auto open = host::read_session_open(params);
  if (!open) co_return err(make_command_error("invalid_arguments", open.error()));  // the router checked it already
  auto provider = bridge::parse_provider_arg(open->provider);
  if (!provider) co_return err(to_command_error(std::move(provider).error()));
  // The probe runs without the host lock: other commands go on meanwhile.
  bridge::ProbeOptions probe_options;  // named: no temporary beside a co_await (g++ 12)
  const bridge::ProviderStatus status = co_await bridge::probe_provider(*provider, std::move(probe_options));
  auto cli_path = host::ready_cli_path(*provider, status);
  if (!cli_path) co_return err(to_command_error(std::move(cli_path).error()));
  host::SessionSpec spec = host::make_session_spec(*provider, std::move(*cli_path), std::move(*open));
  spec.codex_disable_goals = status.codex_goals;
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  auto host = co_await registered(*app).desktop_host.lock();
  auto opened = host::open_session(*host, ex, std::move(spec));
  if (!opened) co_return host_failure(opened.error());
  co_return CliResult(host::session_answer(*opened));
}

#pragma GCC diagnostic pop

Task<CliResult> cli_send_body(webview::App* app, Uuid session_id, std::string text, std::string context) {
  // Held until the driver has started the turn (or refused): at most one
  // message is on its way in the whole host.
  auto host = co_await registered(*app).desktop_host.lock();
  auto turn = co_await host::send_message(*host, session_id, std::move(text), std::move(context));
  if (!turn) co_return host_failure(turn.error());
  co_return CliResult(host::turn_answer(*turn));
}

Task<CliResult> cli_interrupt_body(webview::App* app, Uuid session_id) {
  auto host = co_await registered(*app).desktop_host.lock();
  auto handed = co_await host::interrupt_session(*host, session_id);
  if (!handed) co_return host_failure(handed.error());
  co_return CliResult(std::string(host::kEmptyAnswer));
}

Task<CliResult> cli_session_close_body(webview::App* app, Uuid session_id, std::optional<bool> delete_history) {
  auto host = co_await registered(*app).desktop_host.lock();
  auto closed = co_await host::close_session(*host, session_id, host::purge_history_arg(delete_history));
  if (!closed) co_return host_failure(closed.error());
  co_return CliResult(std::string(host::kEmptyAnswer));
}

Task<CliResult> cli_sign_out_body(webview::App* app) {
  auto host = co_await registered(*app).desktop_host.lock();
  co_await host::sign_out(*host);
  co_return CliResult(std::string(host::kEmptyAnswer));
}

Task<CliResult> cli_history_delete_body(webview::App* app, std::string provider_text) {
  auto provider = bridge::parse_provider_arg(provider_text);
  if (!provider) co_return err(to_command_error(std::move(provider).error()));
  auto host = co_await registered(*app).desktop_host.lock();
  const host::DesktopHost& held = *host;
  const bridge::Provider p = *provider;
  // Plain blocking file work: on the pool, with the lock held until the answer.
  auto work = [&held, p] { return host::delete_provider_history(held, p); };
  auto deleted = co_await rt::blocking(work);
  auto reply = bridge::history_delete_reply(deleted);
  if (!reply) co_return err(to_command_error(std::move(reply).error()));
  co_return CliResult(std::move(*reply));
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
  bodies.cli_session_open = [&app](json::Value params) { return cli_session_open_body(&app, std::move(params)); };
  bodies.session_open_check = [](const json::Value& params) -> std::optional<std::string> {
    auto open = host::read_session_open(params);
    if (open) return std::nullopt;
    return std::move(open).error();
  };
  bodies.cli_send = [&app](Uuid session_id, std::string text, std::string context) {
    return cli_send_body(&app, session_id, std::move(text), std::move(context));
  };
  bodies.cli_interrupt = [&app](Uuid session_id) { return cli_interrupt_body(&app, session_id); };
  bodies.cli_session_close = [&app](Uuid session_id, std::optional<bool> delete_history) {
    return cli_session_close_body(&app, session_id, delete_history);
  };
  bodies.cli_sign_out = [&app] { return cli_sign_out_body(&app); };
  bodies.cli_history_delete = [&app](std::string provider) {
    return cli_history_delete_body(&app, std::move(provider));
  };
}

}  // namespace tavrix::shell
