#pragma once
// The desktop program in-process for benchmarks that reach the page: the
// shell's router, command bodies and start-up hook (host, event pump, tool
// hosts) on the real WebKitGTK, showing a blank page of the bench's own, with
// native commands of the bench beside the router's. It runs under the DISPLAY,
// HOME and XDG folders that run.sh sets up.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "tavrix/common/result.hpp"
#include "tavrix/runtime/runtime.hpp"
#include "tavrix/shell/desktop.hpp"
#include "tavrix/shell/router.hpp"
#include "tavrix/webview/webview.hpp"

namespace tavrix::bench {

// CLOCK_MONOTONIC in nanoseconds: the clock every process of the machine
// shares, so a child's stamp and our arrival time compare directly.
std::int64_t monotonic_ns() noexcept;

// Runs on the UI thread as the page's call arrives, before anything else.
using NativeCommand = std::function<void(webview::Call&)>;

inline constexpr std::chrono::milliseconds kPageLimit{60000};

class PageHarness {
 public:
  // `commands`: names the page may call on the bench itself; every other
  // name goes to the router. Waits until the page has loaded.
  static Result<std::unique_ptr<PageHarness>, std::string> start(
      std::unordered_map<std::string, NativeCommand> commands);
  ~PageHarness();
  PageHarness(const PageHarness&) = delete;
  PageHarness& operator=(const PageHarness&) = delete;

  webview::App& app() { return *app_; }
  rt::Runtime& runtime() { return runtime_; }

  // Runs `body` (the body of an async function) in the page and gives the
  // JSON text of its value, or the error.
  Result<std::string, std::string> eval(const std::string& body, std::chrono::milliseconds limit = kPageLimit);

  // Runs the UI loop until `done()` holds (true) or `limit` passes (false).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kPageLimit);

 private:
  PageHarness() = default;

  rt::Runtime runtime_;
  shell::ShellEnv env_;
  std::unordered_map<std::string, NativeCommand> commands_;
  std::optional<shell::Router> router_;
  std::unique_ptr<webview::App> app_;
};

// A fake `claude` first on PATH (in `dir`): the readiness probe's commands
// replay the logged-in recordings through the tests' fake-cli, and a chat
// run executes `chat` with Claude's arguments.
Result<void, std::string> install_fake_claude(const std::filesystem::path& dir, const std::filesystem::path& chat);

// The test data folder of the repository (the recordings of the real CLIs).
std::filesystem::path test_data_dir();

// "nproc N; <uptime>": the machine a figure was taken on.
std::string machine_line();

}  // namespace tavrix::bench
