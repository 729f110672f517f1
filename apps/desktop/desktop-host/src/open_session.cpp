/*
 * Opens a session: it checks the tools, makes the work folder, starts the loopback host, writes
 * the launch files Claude needs, then spawns the driver and registers the session. A failed step
 * returns before anything is spawned or registered. From then on the driver's task owns the
 * folder, the tools and the CLI session, while the registry holds the command sender, the relay
 * and a share of the task group.
 */
#include "tavrix/host/open_session.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "tavrix/bridge/cli_session.hpp"
#include "tavrix/bridge/launch.hpp"
#include "tavrix/bridge/session_files.hpp"
#include "tavrix/host/driver.hpp"
#include "tavrix/host/proxy_server.hpp"
#include "tavrix/host/relay.hpp"
#include "tavrix/host/relay_session_tools.hpp"
#include "tavrix/runtime/task_group.hpp"

namespace tavrix::host {
namespace {

namespace fs = std::filesystem;

void remove_file(const fs::path& p) noexcept {
  std::error_code ec;
  fs::remove(p, ec);  // gone already, or left for the next start's clean-up
}

HostError prepare_failed(std::string text) { return HostError(host_error::PrepareFailed{std::move(text)}); }

}  // namespace

// Configured roots win over the default ones. With neither, the session gets no history scope, and
// a close that asks for a purge deletes no history.
std::optional<bridge::HistoryRoots> resolve_history_roots(const DesktopHost& host) {
  if (host.config.history_roots) return host.config.history_roots;
  return bridge::default_history_roots();
}

Result<Uuid, HostError> open_session(DesktopHost& host, const rt::Executor& ex, SessionSpec spec) {
  // Comes before anything is created, so a bad tool list leaves nothing to undo.
  if (auto tools_ok = check_tools(spec.tools); !tools_ok) return err(tools_ok.error());
  const Uuid session_id = new_uuid_v4();
  const bridge::Provider provider = spec.provider;
  const bool claude = provider == bridge::Provider::Claude;

  auto work = bridge::create_session_dir(work_base(host.config.cli_root, provider));
  if (!work) return err(prepare_failed(work.error().text));
  auto relay = create_relay(session_id, std::move(spec.tools), host.tool_call_sink);
  const fs::path run = run_dir(host.config.cli_root, provider, session_id);
  auto started = start_proxy(ex, relay, run);
  if (!started) return err(prepare_failed(started.error().error.message()));
  ProxyHandle proxy = std::move(*started);
  // Until the driver owns it, a failure aborts the loopback host and deletes
  // its secret; the run folder stays for the next start's clean-up.
  auto failed = [&proxy](std::string text) {
    proxy.abort();
    remove_file(proxy.secret_file());
    return Result<Uuid, HostError>(err(prepare_failed(std::move(text))));
  };

  // The session's tasks: its driver and its CLI processes' readers, so a
  // reader's failure ends this session and closing it ends them all.
  auto tasks = std::make_shared<rt::TaskGroup>(ex);
  bridge::CliSessionConfig config;
  config.start_task = bridge::in_group(tasks);
  config.cli_path = std::move(spec.cli_path);
  config.work_dir = work->path();
  // The address and the secret file's path are read here because `proxy` moves into the session's
  // tools further down.
  config.mcp = bridge::McpServerSpec{host.config.shim_path, proxy.url(), proxy.secret_file()};
  config.model = std::move(spec.model);
  config.resume_id = std::move(spec.resume_id);
  config.idle_limit = std::chrono::duration_cast<bridge::SteadyClock::duration>(host.config.idle_timeout);
  config.codex_disable_goals = spec.codex_disable_goals;
  // Only Claude has its instructions and MCP settings written to files in the run folder. For
  // either provider the instructions also go to the session, where the driver hands them to the
  // prompt builder.
  if (claude) {
    auto instructions = bridge::write_instructions(run, spec.instructions);
    if (!instructions) return failed(instructions.error().text);
    config.system_prompt_file = std::move(*instructions);
    auto mcp_config = bridge::write_mcp_config(run, config.mcp);
    if (!mcp_config) return failed(std::string(bridge::launch_error_text(mcp_config.error())));
    config.mcp_config_file = std::move(*mcp_config);
  }

  auto channel = command_channel();
  HostSession session(host.events);
  session.session_id = session_id;
  session.provider = provider;
  session.run_dir = run;
  session.instructions = std::move(spec.instructions);
  if (auto roots = resolve_history_roots(host))
    session.history_scope = HistoryScope{std::move(*roots), work_base(host.config.cli_root, provider), work->path()};
  session.idle_tick = idle_tick(host.config.idle_timeout);
  session.cli_session = cli_session_turns(bridge::CliSession(provider, std::move(config), host.extra_env));
  session.tools = std::make_unique<RelaySessionTools>(relay, std::move(proxy));
  session.work_dir.emplace(std::move(*work));
  // Copied, not moved: the spawn just below still uses this pointer, and the registry's handle
  // takes it after that.
  session.tasks = tasks;
  (void)tasks->spawn(drive_session(std::move(session), std::move(channel.second)));

  // The handle holds the sending end of the channel. If the channel closes without a Close
  // command, the driver ends the session and keeps its history.
  SessionHandle handle{std::move(channel.first), std::move(relay), std::move(tasks)};
  host.sessions.insert_or_assign(session_id, std::move(handle));
  return session_id;
}

}  // namespace tavrix::host
