// Opt-in (label "real-cli"): installs the real Claude Code and Codex CLIs
// from npm into a scratch folder outside the source tree and probes them
// with throwaway home folders; then drives chat turns of each through a
// CliSession, with the real `tavrix-mcp` serving a loopback tool host and a
// loopback mock of each model API standing in for the vendor. Needs the npm
// registry; the Codex turns need root (a private mount namespace).

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/bridge/cli_session.hpp"
#include "tavrix/bridge/login.hpp"
#include "tavrix/bridge/probe.hpp"
#include "tavrix/bridge/session_files.hpp"
#include "test_host.hpp"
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
    // TAVRIX_REAL_CLI_KEEP keeps a failed run's folder (with the mock's request log) to look at.
    if (HasFailure() && std::getenv("TAVRIX_REAL_CLI_KEEP") != nullptr) return;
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

// --- Chat turns against loopback mocks of the model APIs.

constexpr const char* kPlainText = "Hello from the mock model.";
constexpr const char* kFinalText = "All done: the tool answered.";
constexpr auto kTurnLimit = std::chrono::seconds(180);

rt::Task<std::vector<BridgeEvent>> whole_turn(CliSession& s) {
  std::vector<BridgeEvent> out;
  while (auto e = co_await s.next_event()) out.push_back(std::move(*e));
  co_return out;
}

// The first event of the turn, without ending it.
rt::Task<std::optional<BridgeEvent>> one_event(CliSession& s) { co_return co_await s.next_event(); }

rt::Task<std::optional<std::string>> first_line(CliProcess& p) { co_return co_await next_output_line(p); }

// Processes whose working folder is `dir` (the CLI and what it started).
std::vector<int> processes_in(const fs::path& dir) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_ec);
    if (!link_ec && cwd == dir && !bridge_test::process_gone(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

std::string describe(const std::vector<BridgeEvent>& events) {
  std::string out;
  for (const auto& e : events) out += to_json(e) + "\n";
  return out;
}

template <class T>
const T* find_event(const std::vector<BridgeEvent>& events) {
  for (const auto& e : events)
    if (const auto* x = std::get_if<T>(&e)) return x;
  return nullptr;
}

bool has_text(const std::vector<BridgeEvent>& events, std::string_view want) {
  for (const auto& e : events)
    if (const auto* t = std::get_if<event::Text>(&e); t && t->text.find(want) != std::string::npos) return true;
  return false;
}

class RealCliTurns : public RealCli {
 protected:
  void SetUp() override {
    RealCli::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directories(run_ / "run");
    secret_file_ = run_ / "run/secret";
    bridge_test::write_file(secret_file_, secret_);
    // The mock of both model APIs, kept running by its open input.
    CliSpawnSpec mock;
    mock.program = "/usr/bin/env";
    mock.args = {"node", std::string(TAVRIX_SOURCE_DIR) + "/tests/cli-bridge/real-cli/mock-model-api.mjs",
                 (run_ / "model-requests.jsonl").string()};
    mock.cwd = run_;
    auto started = spawn_cli(runtime_.executor(), mock);
    ASSERT_TRUE(started.ok());
    mock_.emplace(std::move(started).value());
    auto port = runtime_.block_on(first_line(*mock_));
    ASSERT_TRUE(port.has_value()) << stderr_tail_text(*mock_);
    model_url_ = "http://127.0.0.1:" + *port;
  }
  void TearDown() override {
    mock_.reset();
    RealCli::TearDown();
  }

  // tavrix-mcp started 2 s late, as on a loaded machine: both CLIs must
  // wait for it, or the turn goes on without the session's tools.
  McpServerSpec mcp(const tavrix::shim::testing::TestHost& host) const {
    const fs::path shim = run_ / "slow-tavrix-mcp";
    bridge_test::write_file(shim, std::string("#!/bin/sh\nsleep 2\nexec '") + TAVRIX_MCP_PROGRAM + "'\n");
    fs::permissions(shim, fs::perms::owner_all);
    return McpServerSpec{shim, host.url(), secret_file_};
  }

  std::vector<BridgeEvent> turn(CliSession& s, const std::string& prompt) {
    auto started = runtime_.block_on(s.start_turn(prompt));
    EXPECT_TRUE(started.ok()) << session_error_text(started.error());
    if (!started.ok()) return {};
    auto events = runtime_.block_on(rt::with_timeout(kTurnLimit, whole_turn(s)));
    EXPECT_TRUE(events.ok()) << "the turn did not end; stderr: " << s.stderr_snapshot();
    return events.ok() ? std::move(*events) : std::vector<BridgeEvent>{};
  }

  // A text turn, then one that calls the session's tool, checked event by event.
  void text_then_tool_turn(CliSession& s, const tavrix::shim::testing::TestHost& host) {
    const bool codex = s.is_codex();
    auto first = turn(s, build_prompt(codex, true, "Be brief.", "", "Say hello."));
    SCOPED_TRACE(describe(first));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(std::get_if<event::TurnDone>(&first.back()) ? std::get<event::TurnDone>(first.back()).error
                                                           : std::optional<std::string>("no turn_done"),
              std::nullopt)
        << s.stderr_snapshot();
    EXPECT_EQ(s.take_pending_violation(), std::nullopt);
    EXPECT_NE(find_event<event::Session>(first), nullptr);
    EXPECT_TRUE(has_text(first, kPlainText));
    ASSERT_TRUE(s.current_resume_id().has_value());
    const std::string conversation = *s.current_resume_id();

    auto second = turn(s, build_prompt(codex, false, "Be brief.", "", "Please use the search tool."));
    SCOPED_TRACE(describe(second));
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(s.take_pending_violation(), std::nullopt);
    const auto* use = find_event<event::ToolUse>(second);
    ASSERT_NE(use, nullptr) << "tools offered in the last model request: " << last_request_tools();
    EXPECT_EQ(use->server, std::optional<std::string>("tavrix"));
    EXPECT_EQ(use->name, "search");
    EXPECT_NE(use->input.find("hello"), std::string::npos) << use->input;
    const auto* result = find_event<event::ToolResult>(second);
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(result->is_error);
    EXPECT_NE(result->output.find("echo"), std::string::npos) << result->output;
    EXPECT_TRUE(has_text(second, kFinalText));
    ASSERT_NE(std::get_if<event::TurnDone>(&second.back()), nullptr);
    EXPECT_EQ(std::get<event::TurnDone>(second.back()).error, std::nullopt);
    // The same conversation went on.
    EXPECT_EQ(s.current_resume_id(), conversation);
    std::size_t calls = 0;
    for (const auto& r : host.requests()) calls += r.target == "/v1/tool-calls";
    EXPECT_EQ(calls, 1u);
  }

  // The tool names (namespace/name) of the last request the mock got, to
  // tell a tool the CLI did not offer from one the model did not call.
  std::string last_request_tools() const {
    std::istringstream in(bridge_test::read_file(run_ / "model-requests.jsonl"));
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    auto v = tavrix::json::read_lenient(last);
    if (!v.ok() || !v->is_object()) return "(no request)";
    const auto* body = v->as_object().if_contains("body");
    const auto* tools = body && body->is_object() ? body->as_object().if_contains("tools") : nullptr;
    if (tools == nullptr || !tools->is_array()) return "(none)";
    std::string out;
    for (const auto& t : tools->as_array()) {
      if (!t.is_object()) continue;
      const auto* name = t.as_object().if_contains("name");
      out += (name && name->is_string() ? std::string(name->as_string()) : "?") + " ";
    }
    return out;
  }

  // A turn whose model reply never comes, interrupted once it has begun.
  void interrupted_turn(CliSession& s) {
    auto started = runtime_.block_on(s.start_turn(build_prompt(s.is_codex(), false, "", "", "Please wait forever.")));
    ASSERT_TRUE(started.ok()) << session_error_text(started.error());
    auto first = runtime_.block_on(rt::with_timeout(kTurnLimit, one_event(s)));
    ASSERT_TRUE(first.ok() && first->has_value()) << s.stderr_snapshot();
    // The CLI and its MCP server run in the session's work folder.
    EXPECT_GE(processes_in(s.config().work_dir).size(), 2u);
    runtime_.block_on(s.interrupt());
    auto rest = runtime_.block_on(rt::with_timeout(kTurnLimit, whole_turn(s)));
    ASSERT_TRUE(rest.ok()) << "the interrupted turn did not end; stderr: " << s.stderr_snapshot();
    SCOPED_TRACE(describe(*rest));
    ASSERT_FALSE(rest->empty());
    ASSERT_NE(std::get_if<event::TurnDone>(&rest->back()), nullptr);
    EXPECT_EQ(std::get<event::TurnDone>(rest->back()).error, std::optional<std::string>("interrupted"));
    EXPECT_EQ(s.take_pending_violation(), std::nullopt);
  }

  static constexpr const char* kTools =
      R"([{"name":"search","description":"Searches the project.","input_schema":{"type":"object","properties":{"query":{"type":"string"}},"required":["query"]}}])";
  std::string secret_ = std::string(64, 'a');
  fs::path secret_file_;
  std::string model_url_;
  std::optional<CliProcess> mock_;
};

TEST_F(RealCliTurns, ClaudeTextTurnThenToolTurnOnOneProcess) {
  tavrix::shim::testing::TestHost host(tavrix::shim::testing::echo_host(kTools, secret_));
  CliSessionConfig c;
  c.cli_path = *root_ / "node_modules/.bin/claude";
  c.work_dir = run_ / "work";
  fs::create_directories(c.work_dir);
  c.mcp = mcp(host);
  c.model = "sonnet";
  c.system_prompt_file = write_instructions(run_ / "run", "Be brief.").value();
  c.mcp_config_file = write_mcp_config(run_ / "run", c.mcp).value();
  EnvPairs extra = env();
  extra.emplace_back("ANTHROPIC_BASE_URL", model_url_);
  // A placeholder: the mock checks nothing, and no request leaves the machine.
  extra.emplace_back("CLAUDE_CODE_OAUTH_TOKEN", "placeholder-oauth-token");
  CliSession s(Provider::Claude, c, extra);
  text_then_tool_turn(s, host);
  ASSERT_TRUE(s.process().has_value());
  const int pid = s.process()->pid();
  interrupted_turn(s);
  // The interrupt ended the turn, not the process.
  ASSERT_TRUE(s.process().has_value());
  EXPECT_EQ(s.process()->pid(), pid);
  s.kill_session_process();
  EXPECT_TRUE(bridge_test::eventually([&] { return processes_in(c.work_dir).empty(); }))
      << processes_in(c.work_dir).size() << " processes left";
}

TEST_F(RealCliTurns, CodexTextTurnThenResumedToolTurn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the Codex turns need root for a private mount namespace";
  tavrix::shim::testing::TestHost host(tavrix::shim::testing::echo_host(kTools, secret_));
  const fs::path codex = *root_ / "node_modules/.bin/codex";
  const EnvPairs base = env();
  // A placeholder key in the throwaway CODEX_HOME: exec refuses to run
  // without a sign-in, and the mock checks nothing.
  const std::string login = "printf placeholder-api-key | env HOME='" + (run_ / "home").string() + "' CODEX_HOME='" +
                            (run_ / "codex-home").string() + "' '" + codex.string() +
                            "' login --with-api-key >/dev/null 2>&1";
  ASSERT_EQ(std::system(login.c_str()), 0) << login;

  ProbeOptions opts;
  opts.env = base;
  const ProviderStatus status = runtime_.block_on(probe_provider(Provider::Codex, opts));
  ASSERT_EQ(state_name(status.state), "Ready");
  EXPECT_TRUE(status.codex_goals);

  // The launch ignores the user's configuration, but Codex still reads a
  // managed one from /etc/codex; it is put there only inside a private
  // mount namespace (an overlay on /etc), so the machine is not changed.
  const fs::path ns = run_ / "codex-ns";
  fs::create_directories(ns / "upper/codex");
  fs::create_directories(ns / "work");
  bridge_test::write_file(ns / "upper/codex/managed_config.toml",
                          "model_provider = \"mock\"\n\n[model_providers.mock]\nname = \"mock\"\nbase_url = \"" +
                              model_url_ + "/v1\"\nwire_api = \"responses\"\nsupports_websockets = false\n");
  const fs::path wrapper = run_ / "bin/codex";
  bridge_test::write_file(
      wrapper, "#!/bin/sh\nexec unshare -m sh -c 'mount --make-rprivate / && mount -t overlay overlay -o lowerdir=/etc,"
               "upperdir=" + (ns / "upper").string() + ",workdir=" + (ns / "work").string() +
                   " /etc && exec \"$0\" \"$@\"' '" + codex.string() + "' \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);

  CliSessionConfig c;
  c.cli_path = wrapper;
  c.work_dir = run_ / "work";
  fs::create_directories(c.work_dir);
  c.mcp = mcp(host);
  // A model Codex has no metadata for: it falls back to plain function tools
  // (its own models get the session's tools only inside a code-mode tool).
  c.model = "gpt-mock";
  c.codex_disable_goals = status.codex_goals;
  CliSession s(Provider::Codex, c, base);
  text_then_tool_turn(s, host);
  // The interrupt kills the launcher's whole group: its native program and
  // the MCP server it started go with it.
  interrupted_turn(s);
  EXPECT_TRUE(bridge_test::eventually([&] { return processes_in(c.work_dir).empty(); }))
      << processes_in(c.work_dir).size() << " processes left";
  EXPECT_FALSE(fs::exists("/etc/codex/managed_config.toml"));
}

}  // namespace
