#pragma once
// The host's configuration, built once at start-up, and the folder layout
// under the CLI data root that every session follows.

#include <chrono>
#include <filesystem>
#include <optional>

#include "tavrix/bridge/history.hpp"
#include "tavrix/bridge/provider.hpp"
#include "tavrix/common/uuid.hpp"

namespace tavrix::host {

// How long a CLI process may stay without a running turn.
inline constexpr std::chrono::seconds kIdleTimeout{600};
// The shortest idle-check tick, whatever the idle limit.
inline constexpr std::chrono::milliseconds kMinIdleTick{10};

struct HostConfig {
  std::filesystem::path cli_root;   // every per-session folder lives below it
  std::filesystem::path shim_path;  // the MCP shim each session's CLI names
  // Overrides the CLIs' history folders; absent, the per-user defaults apply.
  std::optional<bridge::HistoryRoots> history_roots;
  std::chrono::nanoseconds idle_timeout = kIdleTimeout;
};

// How long an idle driver waits for a command before it checks its CLI
// process: half the idle limit, but at least `kMinIdleTick`.
constexpr std::chrono::nanoseconds idle_tick(std::chrono::nanoseconds idle_timeout) noexcept {
  const auto half = idle_timeout / 2;
  return half > kMinIdleTick ? half : std::chrono::nanoseconds(kMinIdleTick);
}

// The layout under `cli_root`: one folder per provider, named by its wire
// name, holding "work" (one "s-…" working folder per open session) and "run"
// (one folder per open session, named by its id, holding its secret and,
// for Claude, its launch files).
std::filesystem::path provider_dir(const std::filesystem::path& cli_root, bridge::Provider p);
std::filesystem::path work_base(const std::filesystem::path& cli_root, bridge::Provider p);
std::filesystem::path run_dir(const std::filesystem::path& cli_root, bridge::Provider p, const Uuid& session_id);

}  // namespace tavrix::host
