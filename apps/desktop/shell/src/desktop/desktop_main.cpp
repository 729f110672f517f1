#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "tavrix/process/signals.hpp"
#include "tavrix/shell/desktop.hpp"

namespace tavrix::shell {
namespace {

constexpr std::size_t kConfigStack = 8u * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message, int code = 1) {
  std::cerr << message << std::endl;
  std::fflush(nullptr);
  _exit(code);
}

struct ConfigJob {
  std::optional<AppContext> context;
  bool failed = false;
};

// Builds the compiled-in context on its own thread with an 8 MiB stack.
AppContext build_context_on_big_stack() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  ConfigJob job;
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ConfigJob*>(p);
        try {
          j->context = build_app_context(embedded_assets());
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) fatal("the compiled-in configuration could not be built", 101);
  return std::move(*job.context);
}

}  // namespace

int desktop_main() { return desktop_main(system_env()); }

int desktop_main(ShellEnv env) {
  // First: a write to a CLI that has gone must fail with EPIPE (a session
  // restarts on it), never end the program, whatever the libraries do.
  process::ignore_sigpipe();
  const AppContext context = build_context_on_big_stack();
  rt::Runtime runtime;

  std::optional<Router> router;
  webview::AppOptions options;
  options.scheme = std::string(kAssetScheme);
  options.host = std::string(kAssetHost);
  options.assets = asset_handler(context);
  options.commands = [&router](webview::Call& call) { return router && router->route_command(call); };
  options.storage = web_storage(env);
  auto app = webview::App::create(std::move(options));
  if (!app) fatal("error while building the Tavrix desktop shell: " + app.error());
  webview::App& application = **app;
  // The command bodies (and the empty sign-in state) exist before the loop.
  router.emplace(command_bodies(application, runtime, env),
                 [&runtime](rt::Task<void> task) { runtime.spawn(std::move(task)); });

  auto ran = application.run([&] { return setup_app(application, runtime, env); },
                             [&] { handle_exit(application, runtime); });
  if (!ran) fatal(ran.error());
  // Session drivers and other threads may still run: end without static
  // destructors or joins (the next start clears leftover folders).
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace tavrix::shell
