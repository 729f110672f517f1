// Opt-in (label "real-cli"): installs the real Claude Code and Codex CLIs
// from npm into a scratch folder outside the source tree and probes them
// with throwaway home folders. Needs the npm registry.

#include <cstdlib>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/bridge/login.hpp"
#include "tavrix/bridge/probe.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/process/signals.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace {

using namespace tavrix::bridge;
namespace fs = std::filesystem;
namespace rt = tavrix::rt;

// The versions the recordings were made with.
constexpr const char* kClaudePackage = "@anthropic-ai/claude-code@2.1.352";
constexpr const char* kCodexPackage = "@openai/codex@0.177.3";

fs::path scratch_root() {
  if (const char* dir = std::getenv("TAVRIX_REAL_CLI_DIR"); dir != nullptr && *dir != '\0') return dir;
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // Not under /tmp: the Codex CLI warns about a home folder there.
  if (cache != nullptr && *cache != '\0') return fs::path(cache) / "tavrix-real-cli";
  return fs::path(home != nullptr ? home : ".") / ".cache" / "tavrix-real-cli";
}

class RealCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavrix::process::ignore_sigpipe();
    root_ = new fs::path(scratch_root());
    fs::create_directories(*root_);
    const fs::path bin = *root_ / "node_modules/.bin";
    if (!fs::exists(bin / "claude") || !fs::exists(bin / "codex")) {
      const std::string cmd = "npm install --no-audit --no-fund --loglevel=error --prefix '" + root_->string() + "' " +
                              kClaudePackage + " " + kCodexPackage;
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(root_, nullptr);
    run_ = *root_ / ("run-" + std::to_string(::getpid()));
    for (const char* d : {"home", "claude-config", "codex-home"}) fs::create_directories(run_ / d);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(run_, ec);
  }

  EnvPairs env() const {
    const char* path = std::getenv("PATH");
    return {
        {"HOME", (run_ / "home").string()},
        {"CLAUDE_CONFIG_DIR", (run_ / "claude-config").string()},
        {"CODEX_HOME", (run_ / "codex-home").string()},
        {"PATH", (*root_ / "node_modules/.bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
    };
  }

  static fs::path* root_;
  fs::path run_;
  rt::Runtime runtime_;
};

fs::path* RealCli::root_ = nullptr;

TEST_F(RealCli, BothProbeAsLoggedOutWithTheirVersion) {
  ProbeOptions opts;
  opts.env = env();
  // LoggedOut with a version means the version, help and feature checks passed.
  auto claude = runtime_.block_on(probe_provider(Provider::Claude, opts));
  EXPECT_EQ(state_name(claude.state), "LoggedOut");
  EXPECT_EQ(claude.version, std::optional<std::string>("2.1.352"));
  auto codex = runtime_.block_on(probe_provider(Provider::Codex, opts));
  EXPECT_EQ(state_name(codex.state), "LoggedOut");
  EXPECT_EQ(codex.version, std::optional<std::string>("0.177.3"));
}

TEST_F(RealCli, LoginsSendAnHttpsSignInUrlAndCancel) {
  for (const char* provider : {"claude", "codex"}) {
    SCOPED_TRACE(provider);
    LoginRegistry registry;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;
    LoginOptions opts;
    opts.env = env();
    auto started = runtime_.block_on(cli_login_start(
        registry,
        [&](std::string_view, std::string payload) {
          std::lock_guard lock(mu);
          events.push_back(std::move(payload));
          cv.notify_all();
        },
        provider, opts));
    ASSERT_TRUE(started.ok()) << started.error().message;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return !events.empty(); });
      ASSERT_FALSE(events.empty());
      auto v = tavrix::json::read_strict(events.front());
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->at("kind").as_string(), "url");
      EXPECT_TRUE(std::string(v->at("url").as_string()).starts_with("https://")) << events.front();
    }
    auto id = tavrix::json::read_strict(*started);
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(cli_login_cancel(registry, *tavrix::parse_uuid(std::string(id->at("loginId").as_string()))), "{}");
  }
}

}  // namespace
