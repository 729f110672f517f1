#pragma once
// The readiness probe: the CLI is started a few times as a short-lived child
// (version, help, features, login status) and its output read. Every failure
// becomes a state; nothing here fails.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/bridge/environment.hpp"
#include "tavrix/bridge/readiness.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::bridge {

struct ProbeOptions {
  // The environment the CLI is searched with and its children inherit
  // (scrubbed); this program's own when absent.
  std::optional<EnvPairs> env;
  std::chrono::steady_clock::duration run_limit = std::chrono::seconds(15);   // version, help, features
  std::chrono::steady_clock::duration auth_limit = std::chrono::seconds(10);  // login status
  // Output read whole is still capped; a run past the cap counts as failed.
  std::size_t output_cap = std::size_t{8} << 20;
  // What the Claude login status may print before its answer is unreadable.
  std::size_t auth_output_cap = 65536;
};

// Runs the CLI with standard input at the null device and waits, within
// `run_limit`, for its exit and both pipes' ends. Exit code 0: standard
// output, one line feed, standard error (each lossy UTF-8). Otherwise none:
// start failure, time-out (the child is killed), other exit, output past the cap.
rt::Task<std::optional<std::string>> run_cli_capture(std::filesystem::path cli, std::vector<std::string> args,
                                                     EnvPairs extra, ProbeOptions opts);

// The login-status run, within `auth_limit`.
rt::Task<AuthStatus> probe_auth(Provider p, std::filesystem::path cli, ProbeOptions opts);

rt::Task<ProviderStatus> probe_provider(Provider p, ProbeOptions opts = {});

// The body of the `cli_status` command: both CLIs probed one after the
// other; the answer's JSON text. Never fails.
rt::Task<std::string> cli_status(ProbeOptions opts = {});

}  // namespace tavrix::bridge
