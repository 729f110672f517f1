// Start-up without a display: navigation rules, the shim path, the
// data folders, their cleanup and the instance lock.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "tavrix/shell/data_dir.hpp"
#include "tavrix/shell/navigation_rules.hpp"
#include "tavrix/shell/shim_path.hpp"

namespace fs = std::filesystem;

namespace tavrix::shell {
namespace {

TEST(NavigationRules, AllowsOnlyTheAssetOriginsAndLocalSchemes) {
  const AssetOrigins with_http{"tavrix", "localhost", "tavrix.localhost"};
  struct Case {
    const char* scheme;
    const char* host;
    bool allowed;
    bool allowed_with_http_host;
  };
  const Case cases[] = {
      {"tavrix", "localhost", true, true},
      {"tavrix", "localhost.", false, false},
      {"tavrix", "other", false, false},
      {"about", "", true, true},
      {"blob", "", true, true},
      {"data", "", true, true},
      {"https", "tavrix.localhost", false, true},
      {"http", "tavrix.localhost", false, true},
      {"https", "localhost", false, false},
      {"http", "localhost", false, false},
      {"https", "example.com", false, false},
      {"file", "", false, false},
      {"ftp", "tavrix.localhost", false, false},
      {"javascript", "", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_allowed(c.scheme, c.host), c.allowed) << c.scheme << "://" << c.host;
    EXPECT_EQ(navigation_allowed(c.scheme, c.host, with_http), c.allowed_with_http_host)
        << c.scheme << "://" << c.host;
  }
}

TEST(ShimPath, ResolutionRules) {
  struct Case {
    std::optional<std::string> env;
    std::optional<fs::path> exe;
    fs::path want;
  };
  const Case cases[] = {
      {std::nullopt, fs::path("/opt/tavrix/bin/tavrix-desktop"), fs::path("/opt/tavrix/bin") / kMcpShimFileName},
      {std::string("shims/my-shim"), fs::path("/opt/x/tavrix-desktop"), fs::path("shims/my-shim")},
      {std::string(""), fs::path("/opt/x/tavrix-desktop"), fs::path("")},
      {std::string(" /padded path "), std::nullopt, fs::path(" /padded path ")},
      {std::nullopt, std::nullopt, fs::path(kMcpShimFileName)},
      {std::nullopt, fs::path("tavrix-desktop"), fs::path(kMcpShimFileName)},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_mcp_shim_path(c.env, c.exe), c.want);
  EXPECT_STREQ(kMcpShimFileName, "tavrix-mcp");
}

TEST(ShimPath, FromThisProcess) {
  auto exe = current_exe_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(fs::exists(*exe));
  ::unsetenv("TAVRIX_MCP_SHIM");
  EXPECT_EQ(resolve_mcp_shim_path(), exe->parent_path() / "tavrix-mcp");
  ::setenv("TAVRIX_MCP_SHIM", "", 1);
  EXPECT_EQ(resolve_mcp_shim_path(), fs::path(""));
  ::unsetenv("TAVRIX_MCP_SHIM");
}

TEST(DataDir, XdgRules) {
  using Folder = Result<fs::path, std::string> (*)(const std::optional<std::string>&, const std::optional<std::string>&);
  struct Case {
    Folder folder;
    std::optional<std::string> xdg, home;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {app_data_dir, std::string("/x/data"), std::string("/home/u"), fs::path("/x/data/ai.tavrix.desktop")},
      {app_data_dir, std::nullopt, std::string("/home/u"), fs::path("/home/u/.local/share/ai.tavrix.desktop")},
      {app_data_dir, std::string(""), std::string("/home/u"), fs::path("/home/u/.local/share/ai.tavrix.desktop")},
      {app_data_dir, std::string("relative/data"), std::string("/home/u"),
       fs::path("/home/u/.local/share/ai.tavrix.desktop")},
      {app_data_dir, std::nullopt, std::nullopt, std::nullopt},
      {app_data_dir, std::string("rel"), std::string(""), std::nullopt},
      {app_cache_dir, std::string("/x/cache"), std::string("/home/u"), fs::path("/x/cache/ai.tavrix.desktop")},
      {app_cache_dir, std::nullopt, std::string("/home/u"), fs::path("/home/u/.cache/ai.tavrix.desktop")},
      {app_cache_dir, std::string("relative/cache"), std::string("/home/u"), fs::path("/home/u/.cache/ai.tavrix.desktop")},
      {app_cache_dir, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = c.folder(c.xdg, c.home);
    ASSERT_EQ(got.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  EXPECT_EQ(cli_data_root("/d/ai.tavrix.desktop"), fs::path("/d/ai.tavrix.desktop/cli"));
  // The web application's storage is not under the CLI data root that
  // start-up clears.
  EXPECT_EQ(web_data_dir("/d/ai.tavrix.desktop"), fs::path("/d/ai.tavrix.desktop/webview"));
  EXPECT_EQ(web_cache_dir("/c/ai.tavrix.desktop"), fs::path("/c/ai.tavrix.desktop/webview"));
}

// Without HOME in the environment the home comes from the password database.
TEST(DataDir, WithoutHomeTheUsersHomeFromThePasswordDatabase) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string want = std::string(pw->pw_dir) + "/.local/share/ai.tavrix.desktop";
  const char* old_home = std::getenv("HOME");
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  std::optional<std::string> keep_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  std::optional<std::string> keep_xdg = old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  auto got = app_data_dir();
  if (keep_home) ::setenv("HOME", keep_home->c_str(), 1);
  if (keep_xdg) ::setenv("XDG_DATA_HOME", keep_xdg->c_str(), 1);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->string(), want);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tavrix-shell-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TempDir, ClearSessionDirsRemovesOnlyRunAndWork) {
  const fs::path root = dir_ / "cli";
  for (const char* p : {"claude/run/s1/secret", "claude/work/s-abc/file", "codex/run/s2/secret",
                        "codex/work/s-def/deep/file", "claude/keep/file", "codex/other", "notes.txt"}) {
    fs::create_directories((root / p).parent_path());
    std::ofstream(root / p) << "x";
  }
  clear_session_dirs(root);
  for (const char* gone : {"claude/run", "claude/work", "codex/run", "codex/work"})
    EXPECT_FALSE(fs::exists(root / gone)) << gone;
  for (const char* kept : {"claude/keep/file", "codex/other", "notes.txt", "claude", "codex"})
    EXPECT_TRUE(fs::exists(root / kept)) << kept;
}

TEST_F(TempDir, ClearSessionDirsOnAMissingRootCreatesNothing) {
  clear_session_dirs(dir_ / "cli");
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(TempDir, PrivateDirsAndTheInstanceLock) {
  const fs::path data = dir_ / "a" / "b";
  ASSERT_TRUE(create_private_dir(data));
  ASSERT_TRUE(create_private_dir(data));  // existing is fine
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(create_private_dir(dir_ / "file"));

  const fs::path lock_file = data / kInstanceLockFile;
  {
    auto first = InstanceLock::try_acquire(lock_file);
    ASSERT_TRUE(first);
    EXPECT_FALSE(InstanceLock::try_acquire(lock_file)) << "a second holder is refused";
  }
  EXPECT_TRUE(InstanceLock::try_acquire(lock_file)) << "released with its holder";
  EXPECT_FALSE(InstanceLock::try_acquire(dir_ / "missing" / "lock"));
}

}  // namespace
}  // namespace tavrix::shell
