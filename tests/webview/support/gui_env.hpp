#pragma once
// GUI tests run the real WebKitGTK on an Xvfb of their own: the environment
// starts one on a free display (Xvfb picks it) with a private HOME and XDG
// folders, and stops it at the end.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tavrix/webview/webview.hpp"

extern char** environ;

namespace tavrix::testing {

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    namespace fs = std::filesystem;
    home_ = fs::temp_directory_path() / ("tavrix-gui-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    for (const char* d : {"data", "cache", "config", "run"}) fs::create_directories(home_ / d);
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    ::unsetenv("WAYLAND_DISPLAY");

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", nullptr};
    int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(rc, 0) << "Xvfb could not be started";
    std::string display;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') display += c;
    ::close(fds[0]);
    ASSERT_FALSE(display.empty()) << "Xvfb did not report its display";
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

 private:
  pid_t pid_ = -1;
  std::filesystem::path home_;
};

inline constexpr std::chrono::milliseconds kGuiLimit{30000};

// Runs `body` (the body of an async function) in the page and gives the
// JSON text of its value. A script caught by a navigation may never answer:
// the wait ends at `limit`, and a late answer goes nowhere.
inline Result<std::string, std::string> eval(webview::App& app, const std::string& body,
                                             std::chrono::milliseconds limit = kGuiLimit) {
  auto out = std::make_shared<std::optional<Result<std::string, std::string>>>();
  app.evaluate(body, [out](Result<std::string, std::string> r) { out->emplace(std::move(r)); });
  if (!app.run_until([&] { return out->has_value(); }, limit)) return err(std::string("no answer in time"));
  return std::move(**out);
}

// Waits until the page's expression `cond` is true.
inline bool wait_for_page(webview::App& app, const std::string& cond) {
  const auto deadline = std::chrono::steady_clock::now() + kGuiLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = eval(app, "return !!(" + cond + ");", std::chrono::milliseconds(2000));
    if (r && *r == "true") return true;
    app.run_until([] { return false; }, std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tavrix::testing
