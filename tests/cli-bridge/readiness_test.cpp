// The probe's pure rules, checked against the real CLIs' recorded outputs
// where they exist.

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/bridge/readiness.hpp"

namespace {

using namespace tavrix::bridge;

// The stdout section of a recording.
std::string recorded_stdout(const std::string& stem) {
  const std::string text = bridge_test::read_file(bridge_test::real_fixtures() + "/" + stem + ".txt");
  const std::string start = "--- stdout\n";
  const std::size_t a = text.find(start);
  const std::size_t b = text.find("\n--- stderr\n");
  // A recording that lacks a marker gives an empty text, so the version checks below would get
  // Unparsable instead of Supported.
  if (a == std::string::npos || b == std::string::npos) return {};
  // The line feed before the stderr marker belongs to the marker and is cut off. For "---
  // stdout\n2.1\n--- stderr\n", a is 0, b is 14 and the start marker has 11 characters, which
  // leaves the 3 of "2.1".
  return text.substr(a + start.size(), b - a - start.size());
}

TEST(CliVersionCheck, Table) {
  struct Case {
    std::string text;
    CliVersion minimum;
    VersionCheck::Kind kind;
    std::optional<std::string> version;
  };
  const CliVersion claude{2, 1, 302}, codex{0, 163, 0};
  // The first complete run of three dotted numbers counts: "v7" and "1.2" are passed over, and a
  // fourth number is ignored. Parts compare as numbers, so 0.162.99 is below 0.163.0.
  // 18446744073709551615 is the largest unsigned 64-bit value; one more does not fit, so that
  // candidate is skipped and 3.0.0 is taken.
  const Case cases[] = {
      {"2.1.302 (Claude Code)\nmore", claude, VersionCheck::Supported, "2.1.302"},
      {"2.1.301", claude, VersionCheck::TooOld, "2.1.301"},
      {"2.1.352 (Claude Code)\n", claude, VersionCheck::Supported, "2.1.352"},
      {"codex-cli 0.177.3\n\nWARNING: proceeding", codex, VersionCheck::Supported, "0.177.3"},
      {"0.163.0", codex, VersionCheck::Supported, "0.163.0"},
      {"0.162.99", codex, VersionCheck::TooOld, "0.162.99"},
      {"v7 then 1.2 then 0.200.0", codex, VersionCheck::Supported, "0.200.0"},
      {"1.2.3.4", codex, VersionCheck::Supported, "1.2.3"},
      {"002.01.0302", claude, VersionCheck::Supported, "2.1.302"},
      {"1..2.3 9.9.9", claude, VersionCheck::Supported, "9.9.9"},
      {"18446744073709551616.0.0 3.0.0", claude, VersionCheck::Supported, "3.0.0"},
      {"18446744073709551615.0.0", claude, VersionCheck::Supported, "18446744073709551615.0.0"},
      {"no digits here", claude, VersionCheck::Unparsable, std::nullopt},
      {"1.2. and .1.2", claude, VersionCheck::Unparsable, std::nullopt},
      {"", claude, VersionCheck::Unparsable, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = check_cli_version(c.text, c.minimum);
    EXPECT_EQ(got.kind, c.kind);
    // Comparing the printed form also shows that leading zeros are dropped, and that a version
    // which is too old is still reported.
    EXPECT_EQ(got.version ? std::optional<std::string>(got.version->to_string()) : std::nullopt, c.version);
  }
  // The recordings are held against the library's own minimums, not the table's constants, so
  // raising a minimum above a recorded version fails here.
  EXPECT_EQ(check_cli_version(recorded_stdout("claude-version"), *verified_minimum(Provider::Claude)).kind,
            VersionCheck::Supported);
  EXPECT_EQ(check_cli_version(recorded_stdout("codex-version"), *verified_minimum(Provider::Codex)).kind,
            VersionCheck::Supported);
}

TEST(LockdownSelfCheck, RealHelpTextsHoldEveryRequiredOption) {
  // The result lists the required texts that were not found, so an empty list means the help
  // offers them all.
  EXPECT_EQ(missing_help_texts(required_help_texts(Provider::Claude), recorded_stdout("claude-help")),
            std::vector<std::string_view>{});
  EXPECT_EQ(missing_help_texts(required_help_texts(Provider::Codex), recorded_stdout("codex-exec-help")),
            std::vector<std::string_view>{});
  // The top-level Codex help is not the exec help.
  EXPECT_FALSE(missing_help_texts(required_help_texts(Provider::Codex), recorded_stdout("codex-help")).empty());
}

TEST(LockdownSelfCheck, HelpTextsAreLiteralAndCaseSensitive) {
  const std::string help = recorded_stdout("claude-help");
  struct Case {
    std::string name;
    std::string from, to;
    std::vector<std::string_view> missing;
  };
  // Each row spoils one option in the real help text and expects exactly that one to be reported.
  // Dropping the brackets from "[-file]" is enough, because the required text is searched for as
  // written and not read as a pattern.
  const Case cases[] = {
      {"bracketed form only counts literally", "--append-system-prompt[-file]", "--append-system-prompt-file",
       {"--append-system-prompt[-file]"}},
      {"upper-case option", "--allowedTools", "--ALLOWEDTOOLS", {"--allowedTools"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string changed = help;
    // Every occurrence has to go, since one left over would still satisfy the check. The search
    // restarts at the beginning each time, so the loop ends only because no replacement contains
    // the text it replaces.
    for (std::size_t at; (at = changed.find(c.from)) != std::string::npos;) changed.replace(at, c.from.size(), c.to);
    EXPECT_EQ(missing_help_texts(required_help_texts(Provider::Claude), changed), c.missing);
  }
}

TEST(LockdownSelfCheck, FeatureListFirstWords) {
  // The names are string views, which own no text, so the recording stays in a variable that
  // outlives them.
  const std::string listed = recorded_stdout("codex-features-list");
  auto names = feature_names(listed);
  // The count notices extra or lost names that the lockdown check would not, as that one looks
  // only for its own features. A new recording with a different number of features needs a new
  // count.
  EXPECT_EQ(names.size(), 249u);
  EXPECT_EQ(missing_features(codex_lockdown_features(), names), std::vector<std::string_view>{});

  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string_view> words;
  };
  // The bytes e3 80 80 are U+3000 and c2 a0 are U+00A0. Both separate words, so "shell_tool" is
  // cut off before the "x". A carriage return counts as white space too, which is why a line
  // holding only that gives no name.
  const Case cases[] = {
      {"first word of each line", "worktrees removed false\r\nhooks  stable true\n", {"worktrees", "hooks"}},
      {"leading and Unicode white space", "  \t\xe3\x80\x80shell_tool\xc2\xa0x\n", {"shell_tool"}},
      {"blank lines give nothing", "\n   \n\r\n", {}},
      {"last line without a line feed", "a b\nc", {"a", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feature_names(c.text), c.words);
  }
  std::vector<std::string_view> all(codex_lockdown_features().begin(), codex_lockdown_features().end());
  std::vector<std::string_view> capital = all;
  // This relies on "worktrees" being the last lockdown feature: overwriting another entry would
  // make the expected missing name wrong.
  capital.back() = "Worktrees";
  EXPECT_EQ(missing_features(codex_lockdown_features(), capital), std::vector<std::string_view>{"worktrees"});
}

TEST(AuthStatusAnswer, Table) {
  struct Case {
    std::string name;
    Provider p;
    // Empty when the process was ended by a signal and so has no exit code.
    std::optional<int> code;
    bool truncated;
    std::string out;
    AuthStatus want;
  };
  const Case cases[] = {
      {"recorded logged-out answer exits 1", Provider::Claude, 1, false, recorded_stdout("claude-auth-status-json"),
       AuthStatus::NotLoggedIn},
      {"recorded api-key answer", Provider::Claude, 0, false,
       recorded_stdout("claude-auth-status-json-fake-api-key-env"), AuthStatus::LoggedIn},
      {"recorded oauth answer", Provider::Claude, 0, false, recorded_stdout("claude-auth-status-json-fake-oauth-env"),
       AuthStatus::LoggedIn},
      {"loggedIn false with exit 0", Provider::Claude, 0, false, "{\"loggedIn\":false}", AuthStatus::NotLoggedIn},
      {"further member holding an array", Provider::Claude, 0, false, " {\"loggedIn\":true,\"a\":[1,2]}\n",
       AuthStatus::LoggedIn},
      {"loggedIn as a string", Provider::Claude, 0, false, "{\"loggedIn\":\"true\"}", AuthStatus::Unconfirmed},
      {"loggedIn null", Provider::Claude, 0, false, "{\"loggedIn\":null}", AuthStatus::Unconfirmed},
      {"member missing", Provider::Claude, 0, false, "{\"logged_in\":true}", AuthStatus::Unconfirmed},
      {"member given twice", Provider::Claude, 0, false, "{\"loggedIn\":true,\"loggedIn\":true}",
       AuthStatus::Unconfirmed},
      {"loggedIn given twice through an escape", Provider::Claude, 0, false,
       "{\"loggedIn\":true,\"logged\\u0049n\":true}", AuthStatus::Unconfirmed},
      {"another member given twice is ignored", Provider::Claude, 0, false,
       "{\"loggedIn\":true,\"x\":1,\"x\":[\",\"]}", AuthStatus::LoggedIn},
      {"a nested object repeating loggedIn is ignored", Provider::Claude, 0, false,
       "{\"o\":{\"loggedIn\":1,\"loggedIn\":2},\"k\\\"\":[{}],\"loggedIn\":false}", AuthStatus::NotLoggedIn},
      {"trailing text", Provider::Claude, 0, false, "{\"loggedIn\":true} ok", AuthStatus::Unconfirmed},
      {"not an object", Provider::Claude, 0, false, "[true]", AuthStatus::Unconfirmed},
      {"malformed", Provider::Claude, 0, false, "{\"loggedIn\":tru", AuthStatus::Unconfirmed},
      {"empty", Provider::Claude, 0, false, "", AuthStatus::Unconfirmed},
      {"truncated output", Provider::Claude, 0, true, "{\"loggedIn\":true}", AuthStatus::Unconfirmed},
      {"killed by a signal", Provider::Claude, std::nullopt, false, "{\"loggedIn\":true}", AuthStatus::NotLoggedIn},
      {"codex exit 0", Provider::Codex, 0, false, "", AuthStatus::LoggedIn},
      {"codex exit 1", Provider::Codex, 1, false, "", AuthStatus::NotLoggedIn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_auth_status(c.p, c.code, c.truncated, c.out), c.want);
  }
}

TEST(ProviderVerdict, Table) {
  const CliVersion v{2, 1, 352};
  using O = LockdownOutcome;
  using A = AuthStatus;
  using S = ProviderState;
  struct Case {
    O outcome;
    std::optional<CliVersion> version;
    A auth;
    S state;
    std::optional<std::string> shown;
    bool unconfirmed;
  };
  // NotLoggedIn takes precedence over SupportMissing and CheckRunFailed, which give LockdownFailed
  // with the other login answers. The version is shown when the check passed or the version is too
  // old; SupportMissing hides it although one was read. The unconfirmed flag is set just for a
  // Ready provider: an Unconfirmed login beside a failed check leaves it false.
  const Case cases[] = {
      {O::Passed, v, A::LoggedIn, S::Ready, "2.1.352", false},
      {O::Passed, v, A::Unconfirmed, S::Ready, "2.1.352", true},
      {O::Passed, v, A::NotLoggedIn, S::LoggedOut, "2.1.352", false},
      {O::SupportMissing, v, A::NotLoggedIn, S::LoggedOut, std::nullopt, false},
      {O::CheckRunFailed, std::nullopt, A::NotLoggedIn, S::LoggedOut, std::nullopt, false},
      {O::SupportMissing, v, A::LoggedIn, S::LockdownFailed, std::nullopt, false},
      {O::CheckRunFailed, std::nullopt, A::Unconfirmed, S::LockdownFailed, std::nullopt, false},
      {O::NoVerifiedVersion, std::nullopt, A::LoggedIn, S::LockdownFailed, std::nullopt, false},
      {O::VersionTooOld, CliVersion{2, 1, 301}, A::Unconfirmed, S::VersionUnsupported, "2.1.301", false},
      {O::VersionUnreadable, std::nullopt, A::Unconfirmed, S::VersionUnsupported, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // The rows have no name, so the trace shows the outcome's number times ten plus that of the
    // login answer.
    SCOPED_TRACE(static_cast<int>(c.outcome) * 10 + static_cast<int>(c.auth));
    auto s = decide_status(Provider::Claude, "/bin/claude", c.outcome, c.version, c.auth);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.version, c.shown);
    EXPECT_EQ(s.login_unconfirmed, c.unconfirmed);
    // The detail follows from the state alone, so rows that reach one state by different outcomes
    // must carry the same code.
    EXPECT_EQ(s.detail, detail_code(c.state));
    EXPECT_EQ(s.cli_path, std::filesystem::path("/bin/claude"));
  }
}

TEST(StatusAnswer, EntriesInSortedMemberOrderWithNulls) {
  // Unconfirmed is chosen so that this entry has loginUnconfirmed true and a version, while the
  // not-installed one has false and null.
  auto ready = decide_status(Provider::Codex, "/x/codex", LockdownOutcome::Passed, CliVersion{0, 177, 3},
                             AuthStatus::Unconfirmed);
  // The whole text is compared, so member order and spacing count as well as values. Absent values
  // are written as null rather than left out, and the entries follow the argument order, Claude
  // first.
  EXPECT_EQ(status_answer_json(not_installed_status(Provider::Claude), ready),
            "{\"providers\":[{\"detail\":\"cli_not_installed\",\"loginUnconfirmed\":false,\"provider\":\"claude\","
            "\"state\":\"NotInstalled\",\"version\":null},{\"detail\":null,\"loginUnconfirmed\":true,\"provider\":"
            "\"codex\",\"state\":\"Ready\",\"version\":\"0.177.3\"}]}");
}

}  // namespace
