#include "tavrix/host/pump.hpp"
#include "tavrix/host/session_commands.hpp"
#include "tavrix/oauth/commands.hpp"
#include "tavrix/oauth/wait_task.hpp"
#include "tavrix/shell/cli_state.hpp"
#include "tavrix/shell/desktop.hpp"
#include "tavrix/shell/page_script.hpp"
#include "tavrix/shell/shim_path.hpp"

namespace tavrix::shell {

ShellEnv system_env() {
  return ShellEnv{[](const std::string& url) { return webview::open_uri(url); },
                  [] { return app_data_dir(); }};
}

webview::WindowOptions main_window_options(webview::App& app, const ShellEnv& env) {
  webview::WindowOptions w;
  w.label = std::string(kMainWindow.label);
  w.title = std::string(kMainWindow.title);
  w.icon_name = "tavrix-desktop";  // installed with the program
  w.width = kMainWindow.width;
  w.height = kMainWindow.height;
  w.min_width = kMainWindow.min_width;
  w.min_height = kMainWindow.min_height;
  w.start_url = std::string(kStartUrl);
  w.init_script = kPageLoadScript;
  w.navigation = [opener = env.opener](std::string_view uri) { return guard_navigation(opener, uri); };
  if (env.on_page_loaded)
    w.on_load_finished = [&app, hook = env.on_page_loaded](std::string_view uri) { hook(app, uri); };
  return w;
}

std::optional<webview::WebStorage> web_storage(const ShellEnv& env) {
  auto data = env.app_data_dir();
  auto cache = app_cache_dir();
  if (!data || !cache) return std::nullopt;
  webview::WebStorage storage{web_data_dir(*data), web_cache_dir(*cache)};
  if (!create_private_dir(storage.data) || !create_private_dir(storage.cache)) return std::nullopt;
  return storage;
}

Result<void, std::string> setup_app(webview::App& app, rt::Runtime& runtime, const ShellEnv& env) {
  // 1-2. The data folder and the CLI data root beneath it.
  auto data = env.app_data_dir();
  if (!data) return err(std::move(data).error());
  StartupState state;
  state.app_data = *data;
  state.cli_root = cli_data_root(state.app_data);

  // 3. Old run and work folders go, unless another instance holds the lock:
  // its sessions are alive. Without our own folder there is no lock to take
  // and nothing of ours to clear.
  if (create_private_dir(state.app_data)) {
    state.instance_lock = InstanceLock::try_acquire(state.app_data / kInstanceLockFile);
    if (state.instance_lock) {
      clear_session_dirs(state.cli_root);
      state.cleared_session_dirs = true;
    }
  }

  // 4. The pending tool-call table and the shell's tool-call sink, shared
  //    by every session's relay.
  auto pending = std::make_shared<host::PendingToolCalls>();
  auto sink = std::make_shared<AppToolCallSink>(app, pending);
  // 5. The shim path, for the host's configuration.
  state.mcp_shim = resolve_mcp_shim_path();
  // 6. The desktop host: idle limit 600 s, no history-root override, no
  //    extra environment.
  host::HostConfig config{.cli_root = state.cli_root, .shim_path = state.mcp_shim, .idle_timeout = host::kIdleTimeout};
  auto created = host::create_host(std::move(config), std::move(sink), {});
  // 7. The event pump, detached, for as long as the channel lives. Emitting
  //    only posts to the UI thread.
  host::EventEmitter emit = [&app](std::string_view name, std::string payload) {
    app.emit(std::string(name), std::move(payload));
  };
  runtime.spawn(host::pump_events(std::move(emit), std::move(created.events)));
  app.manage(std::make_unique<StartupState>(std::move(state)));
  // 8. CliState: a second registration would keep the first.
  app.manage(std::make_unique<CliState>(std::move(pending), std::move(created.host)));
  // The exit closes every session under the host lock, then waits for
  // their teardowns, all within its bound.
  CliState* cli = app.state<CliState>();
  app.manage(std::make_unique<ExitHook>(ExitHook{[cli] { return host::close_sessions_on_exit(cli->desktop_host); }}));

  // 9. The main window, last, so every command finds the state registered.
  return app.create_window(main_window_options(app, env));
}

void register_oauth_state(webview::App& app) { app.manage(std::make_unique<oauth::OauthState>()); }

namespace {

Result<JsonText, std::string> to_answer(oauth::CommandReply reply) {
  if (!reply) return err(std::move(reply).error());
  return json::write_sorted(*reply);
}

// A named coroutine rather than a lambda one: GCC 12 mishandles lambda
// coroutines that both capture and take parameters.
rt::Task<Result<JsonText, std::string>> oauth_wait(oauth::OauthState* state, std::string session,
                                                   std::optional<std::uint64_t> timeout) {
  auto reply = co_await oauth::desktop_oauth_wait_task(*state, std::move(session), timeout);
  co_return to_answer(std::move(reply));
}

}  // namespace

CommandBodies command_bodies(webview::App& app, rt::Runtime&, const ShellEnv& env) {
  CommandBodies b;
  b.open_external = [opener = env.opener](const std::string& url) { return open_external(opener, url); };

  // The desktop sign-in. Its state is registered before the loop runs.
  register_oauth_state(app);
  oauth::OauthState* oauth_state = app.state<oauth::OauthState>();
  b.desktop_oauth_listen = [oauth_state](const std::string& state) {
    return to_answer(oauth::desktop_oauth_listen(*oauth_state, state));
  };
  b.desktop_oauth_cancel = [oauth_state](const std::string& session) -> Result<void, std::string> {
    auto reply = oauth::desktop_oauth_cancel(*oauth_state, session);
    if (!reply) return err(std::move(reply).error());
    return {};
  };
  b.desktop_oauth_wait = [oauth_state](std::string session, std::optional<std::uint64_t> timeout) {
    return oauth_wait(oauth_state, std::move(session), timeout);
  };
  // The cli_ commands: status, login, the sessions and their tool results,
  // sign-out and history deletion.
  add_cli_bodies(b, app);
  return b;
}

void handle_exit(webview::App& app, rt::Runtime& runtime, std::chrono::steady_clock::duration limit) {
  auto* hook = app.state<ExitHook>();
  if (!hook || !hook->close_sessions) return;  // no sessions can exist yet
  (void)run_exit_work(runtime, hook->close_sessions, limit);
}

}  // namespace tavrix::shell
