// The readiness probe against fake CLIs that replay the real CLIs' recorded
// outputs, exit codes and never-ending runs.

#include <signal.h>

#include <gtest/gtest.h>

#include <cctype>

#include "support.hpp"
#include "tavrix/bridge/probe.hpp"
#include "tavrix/process/signals.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace {

using namespace tavrix::bridge;
using namespace std::chrono_literals;
namespace rt = tavrix::rt;
using bridge_test::FakeClis;

// The setting holds for the whole process and is made before any test starts a child, so a CLI
// that exits early cannot end the test run through a broken pipe.
const bool sigpipe_ignored = (tavrix::process::ignore_sigpipe(), true);

// Goes on behind each inserted text, so a replacement that contains the searched text is not
// replaced again. The searched text must not be empty: it would match at every position and the
// loop would never end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

// The stdout section of a recording.
std::string recorded_stdout(const std::string& stem) {
  const std::string text = bridge_test::read_file(bridge_test::real_fixtures() + "/" + stem + ".txt");
  // 11 is the length of the marker line, ten characters and its line feed. The section ends before
  // the line feed in front of the stderr marker, so callers get the text without that last line
  // feed.
  const std::size_t a = text.find("--- stdout\n") + 11;
  return text.substr(a, text.find("\n--- stderr\n") - a);
}

// One row of the table: what the fake CLI replays and how the probe must rate it. The name also
// becomes part of the test's name, so it has to stay unique.
struct Scenario {
  std::string name;
  Provider provider;
  EnvPairs commands;  // FAKE_CLI_<command> = recording
  ProviderState state;
  std::optional<std::string> version;
  bool login_unconfirmed = false;
  std::vector<std::string> calls;  // what the fake CLI was asked, in order; empty: not checked
};

// GoogleTest finds this function through the argument's namespace, so it must stay beside the
// type. Failures then show the scenario's name and not its raw bytes.
void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// SetUp writes variations of the recordings, mostly real output with one detail changed. probe()
// then picks recordings by command and runs the real probe on the fake CLI, and calls() tells
// which commands it was asked to run.
class ProbeScenarios : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sigpipe_ignored);
    const auto dir = clis_.recordings();
    // The same wording as a good answer with a lower number: 2.1.301 has to be refused where the
    // recorded 2.1.352 is accepted.
    bridge_test::write_fixture(dir, "version-old", "2.1.301 (Claude Code)\n", "", 0);
    bridge_test::write_fixture(dir, "version-words", "Claude Code\n", "", 0);
    bridge_test::write_fixture(dir, "version-exit-1", "2.1.352 (Claude Code)\n", "", 1);
    bridge_test::write_fixture(dir, "version-on-stderr", "", "2.1.400\n", 0);
    bridge_test::write_fixture(dir, "status-string", "{\"loggedIn\":\"yes\"}\n", "", 0);
    // Only the spelling of one option changes, from the bracketed form to the plain one, so a
    // probe that fails on this help text fails for that reason alone.
    bridge_test::write_fixture(
        dir, "help-plain-prompt-file",
        replace_all(recorded_stdout("claude-help"), "--append-system-prompt[-file]", "--append-system-prompt-file"), "",
        0);
    bridge_test::write_fixture(dir, "exec-help-no-json", replace_all(recorded_stdout("codex-exec-help"), "--json", "--jsn"),
                               "", 0);
    std::string features = recorded_stdout("codex-features-list");
    // The trailing space ties the match to the whole feature name in its column. Changing one
    // letter in place keeps the rest of the list as recorded.
    const std::size_t w = features.find("worktrees ");
    // Stops with a clear failure if the recording no longer lists the feature; replace() at npos
    // would throw.
    ASSERT_NE(w, std::string::npos);
    features.replace(w, 1, "W");
    bridge_test::write_fixture(dir, "features-capital-worktrees", features, "", 0);
    std::string no_goals = recorded_stdout("codex-features-list");
    // The leading line feed ties the match to the start of a line, so the name starts at g + 1.
    // The new word has five letters like the old one, which keeps the columns in place.
    const std::size_t g = no_goals.find("\ngoals ");
    ASSERT_NE(g, std::string::npos);
    no_goals.replace(g + 1, 5, "goalz");
    bridge_test::write_fixture(dir, "features-without-goals", no_goals, "", 0);
    // Exactly the budget, and one byte past it; line feeds are JSON white space.
    const std::string answer = "{\"loggedIn\":true}";
    // The answer has 17 bytes, so 65,519 line feeds bring it to 65,536. The next recording has one
    // line feed more, and otherwise the same valid JSON.
    bridge_test::write_fixture(dir, "status-at-budget", answer + std::string(65536 - answer.size(), '\n'), "", 0);
    bridge_test::write_fixture(dir, "status-past-budget", answer + std::string(65537 - answer.size(), '\n'), "", 0);
  }

  // Works on its own copy of the options and replaces their environment, so callers set only
  // limits and caps. The log variable is added to every probe.
  ProviderStatus probe(Provider p, const EnvPairs& commands, ProbeOptions opts = {}) {
    EnvPairs extra = commands;
    extra.emplace_back("FAKE_CLI_LOG", log().string());
    opts.env = clis_.env(extra);
    return runtime_.block_on(probe_provider(p, opts));
  }

  // The log has one line for each run of a fake CLI, in the order of the runs. All probes of one
  // test share the file, so a check of the calls fits a test with a single probe.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::istringstream in(bridge_test::read_file(log()));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::filesystem::path log() const { return clis_.dir() / "calls.log"; }

  FakeClis clis_;
  rt::Runtime runtime_;
};

// Several rows come in pairs to show which finding wins. A failed version run or a missing option
// gives LoggedOut when the CLI says it is logged out, and LockdownFailed only when it is logged
// in. A version that is too old or unreadable ends the probe before any other run. A login answer
// that cannot be read leaves the CLI Ready but unconfirmed.
std::vector<Scenario> scenarios() {
  // The complete series of runs for each provider. Codex has one more because its features are
  // listed separately, and the rows that name these lists show that a failed check does not cut
  // the series short.
  const std::vector<std::string> claude_all = {"claude --version", "claude --help", "claude auth status --json"};
  const std::vector<std::string> codex_all = {"codex --version", "codex exec --help", "codex features list",
                                              "codex login status"};
  // Makes the fake answer as logged in. Without it the default recording says logged out, which
  // would cover the finding that a row is about.
  const EnvPairs api_key = {{"FAKE_CLI_STATUS", "claude-auth-status-json-fake-api-key-env"}};
  return {
      {"claude logged out (recorded)", Provider::Claude, {}, ProviderState::LoggedOut, "2.1.352", false, claude_all},
      {"claude logged in (recorded)", Provider::Claude, api_key, ProviderState::Ready, "2.1.352", false, claude_all},
      {"claude oauth token (recorded)", Provider::Claude,
       {{"FAKE_CLI_STATUS", "claude-auth-status-json-fake-oauth-env"}}, ProviderState::Ready, "2.1.352"},
      {"claude too old: no help, no login status", Provider::Claude, {{"FAKE_CLI_VERSION", "version-old"}},
       ProviderState::VersionUnsupported, "2.1.301", false, {"claude --version"}},
      {"claude version unreadable", Provider::Claude, {{"FAKE_CLI_VERSION", "version-words"}},
       ProviderState::VersionUnsupported, std::nullopt, false, {"claude --version"}},
      {"version on standard error counts", Provider::Claude,
       {{"FAKE_CLI_VERSION", "version-on-stderr"}, api_key[0]}, ProviderState::Ready, "2.1.400"},
      {"version run fails, logged out", Provider::Claude, {{"FAKE_CLI_VERSION", "version-exit-1"}},
       ProviderState::LoggedOut, std::nullopt, false, {"claude --version", "claude auth status --json"}},
      {"version run fails, logged in", Provider::Claude, {{"FAKE_CLI_VERSION", "version-exit-1"}, api_key[0]},
       ProviderState::LockdownFailed, std::nullopt},
      {"help lacks the bracketed option", Provider::Claude, {{"FAKE_CLI_HELP", "help-plain-prompt-file"}, api_key[0]},
       ProviderState::LockdownFailed, std::nullopt},
      {"help lacks it but logged out", Provider::Claude, {{"FAKE_CLI_HELP", "help-plain-prompt-file"}},
       ProviderState::LoggedOut, std::nullopt},
      {"login answer unreadable", Provider::Claude, {{"FAKE_CLI_STATUS", "status-string"}}, ProviderState::Ready,
       "2.1.352", true},
      {"answer of exactly the budget is read", Provider::Claude, {{"FAKE_CLI_STATUS", "status-at-budget"}},
       ProviderState::Ready, "2.1.352", false},
      {"answer past the budget is unconfirmed", Provider::Claude, {{"FAKE_CLI_STATUS", "status-past-budget"}},
       ProviderState::Ready, "2.1.352", true},
      {"codex logged out (recorded)", Provider::Codex, {}, ProviderState::LoggedOut, "0.177.3", false, codex_all},
      {"codex api key (recorded)", Provider::Codex, {{"FAKE_CLI_STATUS", "codex-login-status-fake-api-key"}},
       ProviderState::Ready, "0.177.3", false, codex_all},
      {"codex exec help lacks --json: features still listed", Provider::Codex,
       {{"FAKE_CLI_HELP", "exec-help-no-json"}, {"FAKE_CLI_STATUS", "codex-login-status-fake-api-key"}},
       ProviderState::LockdownFailed, std::nullopt, false, codex_all},
      {"codex feature listed with a capital", Provider::Codex,
       {{"FAKE_CLI_FEATURES", "features-capital-worktrees"}, {"FAKE_CLI_STATUS", "codex-login-status-fake-api-key"}},
       ProviderState::LockdownFailed, std::nullopt},
      {"codex without its home folder (recorded)", Provider::Codex,
       {{"FAKE_CLI_VERSION", "codex-version-missing-codex-home"},
        {"FAKE_CLI_FEATURES", "codex-features-list-missing-codex-home"},
        {"FAKE_CLI_STATUS", "codex-login-status-missing-codex-home"}},
       ProviderState::LoggedOut, std::nullopt, false, codex_all},
  };
}

// Adds the parameter to the fixture in a class of its own, so the plain tests on ProbeScenarios
// run once and not once per scenario.
class RatedScenario : public ProbeScenarios, public ::testing::WithParamInterface<Scenario> {};

TEST_P(RatedScenario, RecordedAndVariedOutputs) {
  const Scenario& c = GetParam();
  auto s = probe(c.provider, c.commands);
  // Comparing the names makes a failure readable, where the bare enum values would print as
  // numbers.
  EXPECT_EQ(state_name(s.state), state_name(c.state));
  EXPECT_EQ(s.version, c.version);
  EXPECT_EQ(s.login_unconfirmed, c.login_unconfirmed);
  // The detail follows from the state alone, so it is derived here and has no column in the table.
  EXPECT_EQ(s.detail, detail_code(c.state));
  EXPECT_EQ(s.cli_path, clis_.bin() / wire_name(c.provider));
  if (!c.calls.empty()) {
    EXPECT_EQ(calls(), c.calls);
  }
}

INSTANTIATE_TEST_SUITE_P(Probe, RatedScenario, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string name;
                           // Test names may hold only letters, digits and underscores, so other
                           // characters are dropped and the next letter is raised: "claude too
                           // old: no help, no login status" becomes
                           // ClaudeTooOldNoHelpNoLoginStatus. Two scenarios that differ only in
                           // punctuation or spacing would clash.
                           bool up = true;
                           for (char ch : info.param.name) {
                             // The cast is needed because the character functions are undefined
                             // for negative values, which a plain char can have.
                             if (std::isalnum(static_cast<unsigned char>(ch))) {
                               name += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
                               up = false;
                             } else {
                               up = true;
                             }
                           }
                           return name;
                         });

TEST_F(ProbeScenarios, TheGoalsFeatureIsCarriedOnlyWhenListed) {
  const EnvPairs key = {{"FAKE_CLI_STATUS", "codex-login-status-fake-api-key"}};
  auto listed = probe(Provider::Codex, key);
  EXPECT_EQ(state_name(listed.state), "Ready");
  EXPECT_TRUE(listed.codex_goals);
  EnvPairs without = key;
  without.emplace_back("FAKE_CLI_FEATURES", "features-without-goals");
  auto absent = probe(Provider::Codex, without);
  // A missing goals feature only clears the flag. The CLI stays Ready, unlike with the worktrees
  // feature, whose changed name fails the lockdown.
  EXPECT_EQ(state_name(absent.state), "Ready");
  EXPECT_FALSE(absent.codex_goals);
  EXPECT_FALSE(probe(Provider::Claude, {}).codex_goals);
}

TEST_F(ProbeScenarios, RunsThatNeverEndAreKilledAtTheirLimit) {
  // Each case shortens only the limit of the run that hangs, so the other
  // runs cannot miss theirs on a loaded machine.
  ProbeOptions opts;
  // The login status has a limit of its own, apart from the one for the other runs.
  opts.auth_limit = 200ms;
  // A never-ending login status: unconfirmed, and the rest still decides.
  auto s = probe(Provider::Claude, {{"FAKE_CLI_STATUS", "hang"}}, opts);
  EXPECT_EQ(s.state, ProviderState::Ready);
  EXPECT_TRUE(s.login_unconfirmed);
  // A never-ending version run is a failed run, not an unreadable version.
  opts = {};
  // The options were reset just before, so the login status has its normal limit again and only
  // the version run is cut short.
  opts.run_limit = 200ms;
  s = probe(Provider::Claude, {{"FAKE_CLI_VERSION", "hang"}}, opts);
  // The default recording answers logged out, and that decides after a failed version run. An
  // unreadable version would have given VersionUnsupported.
  EXPECT_EQ(s.state, ProviderState::LoggedOut);
  EXPECT_EQ(s.version, std::nullopt);
}

TEST_F(ProbeScenarios, OutputPastTheCapFailsTheRun) {
  ProbeOptions opts;
  opts.output_cap = 4096;  // the recorded help is longer
  // The logged-in recording is needed: with a logged-out answer the state would be LoggedOut and
  // the failed help run would not show.
  auto s = probe(Provider::Claude, {{"FAKE_CLI_STATUS", "claude-auth-status-json-fake-api-key-env"}}, opts);
  EXPECT_EQ(s.state, ProviderState::LockdownFailed);
}

TEST(CliStatus, NeitherCliInstalled) {
  bridge_test::TempDir home;
  rt::Runtime runtime;
  ProbeOptions opts;
  opts.env = EnvPairs{{"HOME", home.path().string()}, {"PATH", (home / "empty").string()}};
  // The text is compared byte by byte: claude comes before codex, the members are in alphabetical
  // order, and a missing version is written as null and not left out.
  EXPECT_EQ(runtime.block_on(cli_status(opts)),
            "{\"providers\":[{\"detail\":\"cli_not_installed\",\"loginUnconfirmed\":false,\"provider\":\"claude\","
            "\"state\":\"NotInstalled\",\"version\":null},{\"detail\":\"cli_not_installed\",\"loginUnconfirmed\":"
            "false,\"provider\":\"codex\",\"state\":\"NotInstalled\",\"version\":null}]}");
}

TEST(CliStatus, BothRecordedClisLoggedOut) {
  FakeClis clis;
  rt::Runtime runtime;
  ProbeOptions opts;
  opts.env = clis.env();
  // Being logged out does not hide the version, and each provider reports its own.
  EXPECT_EQ(runtime.block_on(cli_status(opts)),
            "{\"providers\":[{\"detail\":\"cli_logged_out\",\"loginUnconfirmed\":false,\"provider\":\"claude\","
            "\"state\":\"LoggedOut\",\"version\":\"2.1.352\"},{\"detail\":\"cli_logged_out\",\"loginUnconfirmed\":"
            "false,\"provider\":\"codex\",\"state\":\"LoggedOut\",\"version\":\"0.177.3\"}]}");
}

TEST(RunCliCapture, ChildEnvironmentIsScrubbedAndExtrasAdded) {
  bridge_test::TempDir t;
  const auto script = t / "bin/claude";
  // The script prints the environment it really received, sorted so that the order is fixed.
  bridge_test::write_file(script, "#!/bin/sh\nenv | sort\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  rt::Runtime runtime;
  ProbeOptions opts;
  // The two API keys must disappear, one of them in mixed case, so names are matched without
  // regard to case. The TAVRIX_ variable from this environment goes too, while the one passed as
  // an extra arrives.
  opts.env = EnvPairs{{"PATH", "/usr/bin:/bin"},       {"OPENAI_API_KEY", "sk"}, {"Anthropic_Api_Key", "sk"},
                      {"TAVRIX_SECRET_FILE", "/s"},    {"KEEP", "1"}};
  auto out = runtime.block_on(run_cli_capture(script, {}, EnvPairs{{"TAVRIX_EXTRA", "2"}}, opts));
  ASSERT_TRUE(out);
  // The CLI's own folder is put in front of PATH, and PWD is set by the shell. The script's output
  // ends with one line feed; the second one is added by the capture.
  EXPECT_EQ(*out, "KEEP=1\nPATH=" + (t / "bin").string() + ":/usr/bin:/bin\nPWD=" +
                      std::filesystem::current_path().string() + "\nTAVRIX_EXTRA=2\n\n");
}

TEST(RunCliCapture, WhatTheChildLeftHoldingItsPipesIsKilledAtTheLimit) {
  // The CLI itself answers and exits 0 at once, but a background program it
  // started keeps both pipes open: only the limit ends the run, and the
  // group kill must still reach that program although the CLI is gone.
  bridge_test::TempDir t;
  const auto script = t / "bin/claude";
  const auto pid_file = t / "background.pid";
  // The background sleep inherits the script's output pipes, so they stay open after the script
  // has exited. Its pid is written before the exit, which gives the test something to look for.
  bridge_test::write_file(script, "#!/bin/sh\necho 2.1.400\nsleep 1000 &\necho $! > '" + pid_file.string() +
                                      "'\nexit 0\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  rt::Runtime runtime;
  ProbeOptions opts;
  opts.env = EnvPairs{{"PATH", "/usr/bin:/bin"}};
  std::string pid_text;
  // A longer limit only when a loaded machine did not even get the script
  // that far within the short one.
  for (auto limit : {300ms, 5000ms}) {
    opts.run_limit = limit;
    auto out = runtime.block_on(run_cli_capture(script, {}, EnvPairs{}, opts));
    // Exit 0 and a short answer: none can only mean the limit passed.
    EXPECT_EQ(out, std::nullopt);
    pid_text = bridge_test::read_file(pid_file);
    if (!pid_text.empty()) break;
  }
  ASSERT_FALSE(pid_text.empty());
  const int background = std::stoi(pid_text);
  EXPECT_TRUE(bridge_test::eventually([&] { return bridge_test::process_gone(background); }));
  // Ends the background program if the group kill missed it, so that a failed test does not leave
  // it sleeping for 1000 seconds.
  if (!bridge_test::process_gone(background)) ::kill(background, SIGKILL);
}

}  // namespace
