// The desktop program as a user starts it: the real binary, and the same
// program with a look into its page, under Xvfb.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/gui_env.hpp"
#include "tavrix/shell/data_dir.hpp"

namespace fs = std::filesystem;

namespace tavrix::shell {
namespace {

using tavrix::testing::kGuiLimit;

fs::path env_dir(const char* name) { return fs::path(std::getenv(name)); }

pid_t start(const fs::path& exe, const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{exe.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// The exit status, or -1 when the program did not end within the limit (it
// is killed then).
int wait_exit(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + kGuiLimit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

// The start-up hook has run (GTK and the webview are up) once the instance
// lock is held.
bool wait_for_startup(const fs::path& data) {
  const auto deadline = std::chrono::steady_clock::now() + kGuiLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(data / kInstanceLockFile) && !InstanceLock::try_acquire(data / kInstanceLockFile)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The hexadecimal SigIgn mask of a running process.
std::uint64_t ignored_signals(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// With a toolkit that leaves SIGPIPE alone, the program still ignores it, so
// a write to a CLI that has gone fails instead of ending the program.
TEST(DesktopProgram, IgnoresSigpipeItself) {
  const fs::path data = env_dir("XDG_DATA_HOME") / "ai.tavrix.desktop";
  const pid_t pid = start(TAVRIX_DESKTOP_EXE, {}, {std::string("LD_PRELOAD=") + TAVRIX_KEEP_SIGPIPE});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for_startup(data));
  const std::uint64_t ignored = ignored_signals(pid);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);
  EXPECT_NE(ignored & (std::uint64_t{1} << (SIGPIPE - 1)), 0u) << std::hex << ignored;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The web application's storage belongs to the application, not to the
// program file: started again under another name, the program finds what
// the page stored.
TEST(DesktopProgram, WebStorageSurvivesARestartUnderAnotherName) {
  const fs::path bin = env_dir("HOME") / "bin";
  fs::create_directories(bin);
  const std::vector<std::string> names = {"tavrix-desktop", "tavrix-renamed"};
  for (const auto& name : names) fs::create_symlink(TAVRIX_STORAGE_PROBE, bin / name);
  const fs::path out = env_dir("HOME") / "probe.json";

  pid_t pid = start(bin / names[0], {"kept value", out.string()});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(read_text(out), "null");

  pid = start(bin / names[1], {"another value", out.string()});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(wait_exit(pid), 0);
  EXPECT_EQ(read_text(out), "\"kept value\"");

  const fs::path data = env_dir("XDG_DATA_HOME"), cache = env_dir("XDG_CACHE_HOME");
  EXPECT_EQ(mode_of(data / "ai.tavrix.desktop/webview"), 0700u);
  EXPECT_EQ(mode_of(cache / "ai.tavrix.desktop/webview"), 0700u);
  EXPECT_FALSE(fs::is_empty(data / "ai.tavrix.desktop/webview"));
  for (const auto& name : names) {
    EXPECT_FALSE(fs::exists(data / name)) << name;
    EXPECT_FALSE(fs::exists(cache / name)) << name;
  }
}

}  // namespace
}  // namespace tavrix::shell
