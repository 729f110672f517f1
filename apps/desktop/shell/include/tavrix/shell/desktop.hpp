#pragma once
// The desktop program's start-up on the webview layer: the compiled-in
// context, the start-up hook, the main window, the command bodies and the
// exit path. Built only with the webview (TAVRIX_GUI).

#include <filesystem>
#include <optional>
#include <string>

#include "tavrix/common/result.hpp"
#include "tavrix/runtime/runtime.hpp"
#include "tavrix/shell/app_config.hpp"
#include "tavrix/shell/asset_table.hpp"
#include "tavrix/shell/data_dir.hpp"
#include "tavrix/shell/exit_path.hpp"
#include "tavrix/shell/navigation.hpp"
#include "tavrix/shell/router.hpp"
#include "tavrix/webview/webview.hpp"

namespace tavrix::shell {

// What the webview needs before the application exists.
struct AppContext {
  AssetTable assets;
  std::string policy;  // the configured CSP, before each page's hashes
  PackageInfo package;
};
AppContext build_app_context(AssetTable assets);

// Serves the asset table under the app origin, each HTML page with its CSP.
webview::SchemeHandler asset_handler(const AppContext& context);

// Values fixed by the start-up hook, registered as application state.
struct StartupState {
  std::filesystem::path app_data;
  std::filesystem::path cli_root;
  std::filesystem::path mcp_shim;
  std::optional<InstanceLock> instance_lock;  // held for the whole run
  bool cleared_session_dirs = false;          // false when another instance runs
};

// Registered once the sessions exist; the exit path runs it (bounded).
struct ExitHook {
  ExitWork close_sessions;
};

// Everything the shell's start-up reaches outside itself.
struct ShellEnv {
  BrowserOpener opener;
  std::function<Result<std::filesystem::path, std::string>()> app_data_dir;
  // Optional: told of every finished page load of the main window.
  std::function<void(webview::App&, std::string_view uri)> on_page_loaded;
};
ShellEnv system_env();

webview::WindowOptions main_window_options(webview::App& app, const ShellEnv& env);

// The webview's folders for the web application's storage and caches (see
// web_data_dir), created with mode 0700. Absent when either cannot be made:
// the page's storage then lasts for this run only (and without a data
// folder start-up stops anyway).
std::optional<webview::WebStorage> web_storage(const ShellEnv& env);

// The start-up hook: data folder, instance lock, cleanup of old session
// folders, shim path, the desktop host with its event pump on `runtime`;
// the main window last.
Result<void, std::string> setup_app(webview::App& app, rt::Runtime& runtime, const ShellEnv& env);

// Registers the empty sign-in state (no pending sign-in).
void register_oauth_state(webview::App& app);

// The bodies that exist (registering the state they use); a body not set
// here leaves its command to the not-found rejection.
CommandBodies command_bodies(webview::App& app, rt::Runtime& runtime, const ShellEnv& env);

// On the exit event: closes the sessions, waiting at most `limit`.
void handle_exit(webview::App& app, rt::Runtime& runtime, std::chrono::steady_clock::duration limit = kExitLimit);

// The program: returns the process exit code. `env` defaults to the
// system's (a benchmark may add a load observer).
int desktop_main();
int desktop_main(ShellEnv env);

}  // namespace tavrix::shell
