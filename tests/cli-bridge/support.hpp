#pragma once
// Shared by the bridge's process tests: scratch folders, fake CLIs on a
// PATH of their own, and a runtime to run coroutines on.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/bridge/environment.hpp"

namespace bridge_test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    for (;;) {
      path_ = fs::temp_directory_path() / ("tavrix-bridge-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
      std::error_code ec;
      if (fs::create_directory(path_, ec)) break;
    }
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A recording in the fixtures' own layout.
inline void write_fixture(const fs::path& dir, const std::string& stem, const std::string& out,
                          const std::string& err, int exit_status) {
  write_file(dir / (stem + ".txt"), "# exit: " + std::to_string(exit_status) + "\n--- stdout\n" + out +
                                        "\n--- stderr\n" + err + "\n");
}

inline std::string real_fixtures() { return std::string(TAVRIX_TEST_DATA) + "/real-cli"; }

#ifdef TAVRIX_FAKE_CLI
// A folder with `claude` and `codex` (both the fake CLI), a home folder and
// a folder for extra recordings; `env()` is an environment that finds them.
class FakeClis {
 public:
  explicit FakeClis(std::vector<std::string> names = {"claude", "codex"}) {
    fs::create_directories(bin());
    fs::create_directories(home());
    fs::create_directories(recordings());
    for (const auto& n : names) fs::create_symlink(TAVRIX_FAKE_CLI, bin() / n);
  }
  fs::path bin() const { return dir_ / "bin"; }
  fs::path home() const { return dir_ / "home"; }
  fs::path recordings() const { return dir_ / "recordings"; }
  const TempDir& dir() const { return dir_; }

  tavrix::bridge::EnvPairs env(tavrix::bridge::EnvPairs extra = {}) const {
    tavrix::bridge::EnvPairs e = {
        {"HOME", home().string()},
        {"PATH", bin().string() + ":/usr/bin:/bin"},
        {"FAKE_CLI_FIXTURES", recordings().string() + ":" + real_fixtures()},
    };
    for (auto& kv : extra) e.push_back(std::move(kv));
    return e;
  }

 private:
  TempDir dir_;
};
#endif

// Gone, or a zombie nobody reaps yet (the test may run as a container's
// pid 1, or under a slow subreaper).
inline bool process_gone(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Waits, without a tight spin, until `pred` holds or a generous deadline
// passes (the deadline only guards against a hang; it is not a measurement).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace bridge_test
