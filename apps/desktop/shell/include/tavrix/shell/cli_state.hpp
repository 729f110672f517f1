#pragma once
// The application-wide state of the CLI features, registered once by the
// start-up hook before the main window exists and kept until the process
// ends. The command bodies of the CLI bridge and the desktop host reach it
// through the registered state.

#include <memory>

#include "tavrix/bridge/login.hpp"
#include "tavrix/host/host.hpp"
#include "tavrix/host/pending_tool_calls.hpp"
#include "tavrix/host/tool_call.hpp"
#include "tavrix/runtime/mutex.hpp"
#include "tavrix/shell/router.hpp"

namespace tavrix::webview {
class App;
}

namespace tavrix::shell {

// The shell's tool-call sink: each call of a session's relay becomes a
// pending entry and a "cli://tool-call" event to the page, which answers
// with `cli_tool_result`.
class AppToolCallSink final : public host::ToolCallSink {
 public:
  AppToolCallSink(webview::App& app, std::shared_ptr<host::PendingToolCalls> pending)
      : app_(&app), pending_(std::move(pending)) {}
  host::Task<host::ToolReply> forward_call(host::ToolCallRequest request) override;

 private:
  webview::App* app_;
  std::shared_ptr<host::PendingToolCalls> pending_;
};

struct CliState {
  CliState(std::shared_ptr<host::PendingToolCalls> pending, host::DesktopHost host)
      : pending_tool_calls(std::move(pending)), desktop_host(std::move(host)) {}

  // The tool calls that wait for the page, shared with the host's tool-call
  // sink; never behind the host lock.
  std::shared_ptr<host::PendingToolCalls> pending_tool_calls;
  // The one desktop host, behind the host lock: FIFO, held across waits.
  rt::AsyncLocked<host::DesktopHost> desktop_host;
  bridge::LoginRegistry logins;  // login id -> pending login, behind a plain mutex
};

// The page's answer to a relayed tool call: {} or "stale_call".
CliResult cli_tool_result(host::PendingToolCalls& pending, const Uuid& turn_id, const std::string& call_id, bool ok,
                          json::Value result);

// Sets the bodies of the `cli_` commands: status, login, the sessions and
// their tool results, sign-out and history deletion. Each finds the
// registered `CliState` of `app` when it runs.
void add_cli_bodies(CommandBodies& bodies, webview::App& app);

}  // namespace tavrix::shell
