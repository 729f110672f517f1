#pragma once
// The application-wide state of the CLI features, registered once by the
// start-up hook before the main window exists and kept until the process
// ends. The command bodies of the CLI bridge and the desktop host reach it
// through the registered state.

#include "tavrix/bridge/login.hpp"
#include "tavrix/host/host.hpp"
#include "tavrix/runtime/mutex.hpp"
#include "tavrix/shell/router.hpp"

namespace tavrix::webview {
class App;
}

namespace tavrix::shell {

struct CliState {
  explicit CliState(host::DesktopHost host) : desktop_host(std::move(host)) {}

  // The pending tool-call table joins here with the relay.
  // The one desktop host, behind the host lock: FIFO, held across waits.
  rt::AsyncLocked<host::DesktopHost> desktop_host;
  bridge::LoginRegistry logins;  // login id -> pending login, behind a plain mutex
};

// Sets the bodies of the `cli_` commands that exist: `cli_status`,
// `cli_login_start` and `cli_login_cancel`. Each finds the registered
// `CliState` of `app` when it runs.
void add_cli_bodies(CommandBodies& bodies, webview::App& app);

}  // namespace tavrix::shell
