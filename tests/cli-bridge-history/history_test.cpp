// The history deletion on real scratch folders laid out like the CLIs' own
// stores: what goes, what stays, and what a failure leaves behind.

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "support.hpp"
#include "tavrix/bridge/history.hpp"
#include "tavrix/bridge/history_rules.hpp"

namespace {

using namespace tavrix::bridge;
using bridge_test::read_file;
using bridge_test::TempDir;
using bridge_test::write_file;
namespace fs = std::filesystem;

// Builds one complete rollout header line with its line feed. The folder goes through the JSON
// serializer, so quotes or backslashes in a scratch path still give valid JSON. A cwd that must be
// malformed, such as one with a NUL escape or a bad byte, is therefore written by hand in the test
// that needs it.
std::string header(const std::string& cwd) {
  return R"({"timestamp":"2026-12-18T21:57:19.000Z","type":"session_meta","payload":{"id":"t1","cwd":)" +
         boost::json::serialize(boost::json::value(cwd)) + "}}\n";
}

// Each test gets its own scratch tree with a Claude store, a Codex store, a work base for each and
// a folder that no deletion may reach. The members are initialised in declaration order and build
// on one another (tmp, root, cli, then the bases; roots, then projects and day), so moving one
// above what it uses would read an unbuilt path.
class History : public ::testing::Test {
 protected:
  TempDir tmp;
  // The scratch folder by its real path, so names built from it match what
  // the deletion derives.
  fs::path root = fs::canonical(tmp.path());
  fs::path cli = root / "data/ai.tavrix.desktop/cli";
  fs::path claude_base = cli / "claude/work";
  fs::path codex_base = cli / "codex/work";
  HistoryRoots roots{root / "claude-config", root / "codex-home"};
  fs::path projects = roots.claude_dir / "projects";
  fs::path day = roots.codex_home / "sessions/2026/12/18";
  fs::path outside = root / "outside";

  // The sentinel lies outside both stores and both work bases. Tests point links at its folder, so
  // a deletion that followed a link would destroy it.
  void SetUp() override {
    fs::create_directories(claude_base);
    fs::create_directories(codex_base);
    fs::create_directories(projects);
    fs::create_directories(day);
    write_file(outside / "sentinel", "keep me");
  }

  // Lays out one Claude project folder with a file at the top and another in a subfolder, so
  // removing it takes a recursive delete; a plain rmdir would fail on it.
  fs::path project(const std::string& name) {
    fs::create_directories(projects / name / "sub");
    write_file(projects / name / "6c1e7f3a-0d6b-4b8e-9c1a-2f9e8d7c6b5a.jsonl", "{}\n");
    write_file(projects / name / "sub" / "x.json", "{}");
    return projects / name;
  }

  // Without a session the run covers every session of the provider's work base; with one, only
  // that session folder. Tests that need other roots, a linked base or their own remover call
  // delete_history directly.
  tavrix::Result<std::uint64_t, HistoryError> run(Provider p, const std::optional<fs::path>& session = std::nullopt) {
    return delete_history(p, roots, base(p), session);
  }

  const fs::path& base(Provider p) const { return p == Provider::Claude ? claude_base : codex_base; }

  bool sentinel_whole() { return read_file(outside / "sentinel") == "keep me"; }
};

// An empty variable is not the same as an unset one. HOME="" still beats USERPROFILE and gives the
// relative ".claude", while an empty CODEX_HOME gives an empty path. With neither HOME nor
// USERPROFILE the answer is nullopt, even when both of the CLIs' own variables are set.
TEST(HistoryRootsFromEnv, TheHomeRule) {
  struct Case {
    std::string name;
    EnvPairs env;
    std::optional<HistoryRoots> want;
  } const cases[] = {
      {"HOME", {{"HOME", "/h"}}, HistoryRoots{"/h/.claude", "/h/.codex"}},
      {"HOME with a trailing slash", {{"HOME", "/h/"}}, HistoryRoots{"/h/.claude", "/h/.codex"}},
      {"the CLIs' own variables win",
       {{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "/cfg"}, {"CODEX_HOME", "/cx"}},
       HistoryRoots{"/cfg", "/cx"}},
      {"CLAUDE_CONFIG_DIR alone", {{"CLAUDE_CONFIG_DIR", "/cfg"}, {"HOME", "/h"}}, HistoryRoots{"/cfg", "/h/.codex"}},
      {"an empty HOME leaves them relative", {{"HOME", ""}, {"USERPROFILE", "/p"}},
       HistoryRoots{".claude", ".codex"}},
      {"USERPROFILE when HOME is unset", {{"USERPROFILE", "/p"}}, HistoryRoots{"/p/.claude", "/p/.codex"}},
      {"an empty CODEX_HOME is used as given", {{"HOME", "/h"}, {"CODEX_HOME", ""}}, HistoryRoots{"/h/.claude", ""}},
      {"no home: none, whatever else is set", {{"CLAUDE_CONFIG_DIR", "/cfg"}, {"CODEX_HOME", "/cx"}}, std::nullopt},
      {"nothing set", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(default_history_roots(c.env), c.want) << c.name;
}

// A folder goes when its name starts with the encoded work base followed by "-s-". Four entries
// qualify: the Ab12 folder, the bare prefix, the link to a folder and the name that is not UTF-8.
// The other four stay, each failing a different part of the rule.
TEST_F(History, ClaudeAllSessionsTakesOnlySessionFolders) {
  const std::string enc = encode_project_dir(claude_base);
  // The base exists and is already a real path, so resolving it changes nothing and the encoding
  // comes down to replacing characters. The checks below depend on this to build names that the
  // deletion will look for.
  ASSERT_EQ(enc, dash_non_alnum(claude_base.native()));
  const fs::path session = project(enc + "-s-Ab12");
  // Removing the session must unlink this entry and not descend into it; otherwise the sentinel
  // would go with the tree.
  fs::create_directory_symlink(outside, session / "escape");      // a link inside a removed tree
  fs::create_symlink(outside / "sentinel", session / "file-link");
  project(enc + "-s-");                                           // the bare prefix: a folder that begins with it
  project(enc);                                                   // the work base alone
  // The name matches, so only the check on the entry's type keeps it.
  write_file(projects / (enc + "-s-x"), "a file, not a folder");
  // A matching link to a folder counts as one removal, but only the link goes and its target
  // stays.
  fs::create_directory_symlink(outside, projects / (enc + "-s-Link"));
  // The encoded base is a prefix of this name as well: it ends in "-work" and this one continues
  // "shop-s-A". Matching on the base alone would take it; requiring "-s-" straight after the base
  // does not.
  project(encode_project_dir(cli / "claude/workshop") + "-s-A");  // a sibling whose name begins like the base
  project("-home-user-work");
  project(enc + "-s-\xFF\xFE");  // not UTF-8: matched as text, removed by its own bytes

  auto n = run(Provider::Claude);
  ASSERT_TRUE(n.ok()) << n.error().text;
  EXPECT_EQ(*n, 4u);
  EXPECT_FALSE(fs::exists(projects / (enc + "-s-\xFF\xFE")));
  EXPECT_FALSE(fs::exists(session));
  EXPECT_FALSE(fs::exists(projects / (enc + "-s-")));
  EXPECT_FALSE(fs::is_symlink(projects / (enc + "-s-Link")));  // the link went, as a link
  EXPECT_TRUE(fs::is_directory(projects / enc));
  EXPECT_TRUE(fs::is_regular_file(projects / (enc + "-s-x")));
  EXPECT_TRUE(fs::is_directory(projects / (encode_project_dir(cli / "claude/workshop") + "-s-A")));
  EXPECT_TRUE(fs::is_directory(projects / "-home-user-work"));
  EXPECT_TRUE(sentinel_whole());
  EXPECT_TRUE(fs::is_directory(outside));
}

// With a session given, the name must match in full. "-s-Mine-more" begins with "-s-Mine" and
// would be lost under the prefix rule used for all sessions.
TEST_F(History, ClaudeOneSessionTakesOnlyItsOwnFolder) {
  fs::create_directories(claude_base / "s-Mine");
  const std::string enc = encode_project_dir(claude_base);
  project(enc + "-s-Mine");
  project(enc + "-s-Other");
  project(enc + "-s-Mine-more");

  auto n = run(Provider::Claude, claude_base / "s-Mine");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(fs::exists(projects / (enc + "-s-Mine")));
  EXPECT_TRUE(fs::exists(projects / (enc + "-s-Other")));
  EXPECT_TRUE(fs::exists(projects / (enc + "-s-Mine-more")));
}

TEST_F(History, ClaudeNamesByTheRealPathEvenOnceTheWorkBaseIsGone) {
  // The user's data folder reached through a link, as under a linked home.
  fs::create_directory_symlink(root / "data", root / "linked-data");
  const fs::path via_link = root / "linked-data/ai.tavrix.desktop/cli/claude/work";
  const std::string real_enc = dash_non_alnum(claude_base.native());
  // The link is resolved before encoding. Encoding the path as typed would put "linked-data" into
  // the name, and no project folder would match.
  EXPECT_EQ(encode_project_dir(via_link), real_enc);
  project(real_enc + "-s-Ab12");
  project(real_enc + "-s-Cd34");

  // Start-up clears the work folders: the base may not exist at all.
  fs::remove_all(claude_base);
  // With the last component missing, the part of the path that still exists must be resolved and
  // the rest kept, so the name comes out the same as before.
  EXPECT_EQ(encode_project_dir(via_link), real_enc);
  auto n = delete_history(Provider::Claude, roots, via_link, std::nullopt);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
}

// A rollout is judged by its file name and by the cwd in its first line, which must resolve to a
// place strictly below the work base. The run meets every table row in one walk, together with
// links, a FIFO and an oversized header that must each leave their file alone.
TEST_F(History, CodexTakesRolloutsRecordedInsideTheWorkBase) {
  // Only s-Live exists on disk. The s-Gone rows check that a recorded session folder need not
  // exist any more for its rollout to be matched.
  fs::create_directories(codex_base / "s-Live");
  fs::create_directory_symlink(cli, root / "linkroot");
  const std::string base = codex_base.native();
  struct Case {
    std::string name;
    std::string first_line;
    bool removed;
  };
  // Both directions of the path rule are here. base + "shop/s-Live" begins with the base as text
  // but is another folder, so it stays; the route through linkroot does not begin with it but
  // resolves inside, so it goes. The ".." rows start inside and end outside, one of them through a
  // folder that is missing. A first line that cannot be read as a header with a string cwd keeps
  // its file.
  const std::vector<Case> cases = {
      {"rollout-2026-12-18T21-57-19-a.jsonl", header(base + "/s-Live"), true},
      {"rollout-trailing-slash.jsonl", header(base + "/s-Live/"), true},
      {"rollout-gone-session.jsonl", header(base + "/s-Gone"), true},
      {"rollout-deeper.jsonl", header(base + "/s-Live/sub/dir"), true},
      {"rollout-via-link.jsonl", header((root / "linkroot/codex/work/s-Live").native()), true},
      {"rollout-no-lf.jsonl", R"({"payload":{"cwd":")" + base + R"(/s-Live"}})", true},
      {"rollout-.jsonl", header(base + "/s-Live"), true},
      {"rollout-crlf-and-more-lines.jsonl", header(base + "/s-Live") + "{\"second\":1}\n", true},
      {"rollout-base-itself.jsonl", header(base), false},
      {"rollout-base-slash.jsonl", header(base + "/"), false},
      {"rollout-sibling.jsonl", header(base + "shop/s-Live"), false},
      {"rollout-dotdot.jsonl", header(base + "/../elsewhere"), false},
      {"rollout-gone-dotdot.jsonl", header(base + "/s-Gone/../../elsewhere"), false},
      {"rollout-relative.jsonl", header("s-Live"), false},
      {"rollout-nul.jsonl", R"({"payload":{"cwd":")" + base + R"(/s-Live\u0000/../../x"}})" "\n", false},
      {"rollout-other-case.jsonl", header(fs::path(base).parent_path().native() + "/WORK/s-Live"), false},
      {"rollout-not-json.jsonl", "not json " + header(base + "/s-Live"), false},
      {"rollout-bad-utf8.jsonl", "{\"payload\":{\"cwd\":\"" + base + "/s-\xFF\"}}\n", false},
      {"rollout-no-string-cwd.jsonl", R"({"payload":{"cwd":["/x"]}})" "\n", false},
      {"rollout-second-line-only.jsonl", "\n" + header(base + "/s-Live"), false},
      {"ROLLOUT-upper.jsonl", header(base + "/s-Live"), false},
      {"rollout-ext.json", header(base + "/s-Live"), false},
      {"rollout-ext.JSONL", header(base + "/s-Live"), false},
  };
  // The files all share one folder, so each row needs its own name, or a later row would overwrite
  // an earlier one.
  for (const auto& c : cases) write_file(day / c.name, c.first_line);
  // Deeper and shallower folders are walked too.
  write_file(roots.codex_home / "sessions/rollout-top.jsonl", header(base + "/s-Live"));
  write_file(roots.codex_home / "sessions/2026/12/18/x/y/rollout-deep.jsonl", header(base + "/s-Live"));
  // A header longer than the cap keeps its file.
  std::string huge = R"({"payload":{"cwd":")" + base + R"(/s-Live"},"pad":")";
  // The padding alone is as long as the cap, so the whole line is longer. Its cwd lies inside the
  // base and the JSON is complete, which leaves the length as the only reason to keep the file.
  huge += std::string(kMaxRolloutHeader, 'p') + "\"}\n";
  write_file(day / "rollout-huge.jsonl", huge);
  // Links are never followed: not a loop, not a folder outside, not a file outside.
  fs::create_directory_symlink(roots.codex_home / "sessions", day / "loop");
  // The header names a live session, so this file would qualify if the walk reached it through
  // either of the two links below.
  write_file(outside / "rollout-outside.jsonl", header(base + "/s-Live"));
  fs::create_directory_symlink(outside, day / "to-outside");
  fs::create_symlink(outside / "rollout-outside.jsonl", day / "rollout-link.jsonl");
  // A FIFO of that name is never read (a blocking read would hang here).
  ASSERT_EQ(::mkfifo((day / "rollout-fifo.jsonl").c_str(), 0600), 0);

  auto n = run(Provider::Codex);
  ASSERT_TRUE(n.ok()) << n.error().text;
  // The rest of the count is added from the table, so a new row needs no change here. The eight
  // rows marked true bring it to 10.
  std::uint64_t want = 2;  // top and deep
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(day / c.name), c.removed) << c.name;
    want += c.removed ? 1 : 0;
  }
  EXPECT_EQ(*n, want);
  EXPECT_FALSE(fs::exists(roots.codex_home / "sessions/rollout-top.jsonl"));
  EXPECT_FALSE(fs::exists(day / "x/y/rollout-deep.jsonl"));
  EXPECT_TRUE(fs::exists(day / "x/y"));  // folders stay
  EXPECT_TRUE(fs::exists(day / "rollout-huge.jsonl"));
  // The check is on the link itself, because exists() would follow it and describe the target.
  // Unlike a matching link among the Claude projects, a rollout that is a link is left in place.
  EXPECT_TRUE(fs::is_symlink(day / "rollout-link.jsonl"));
  EXPECT_EQ(read_file(outside / "rollout-outside.jsonl"), header(base + "/s-Live"));
  EXPECT_TRUE(fs::exists(day / "rollout-fifo.jsonl"));
}

// For one session the recorded folder must equal the session folder once both are normalised.
// "//s-Mine/./" reduces to "/s-Mine" and goes, while "/s-Mine/sub" stays, although a run over all
// sessions takes folders at that depth.
TEST_F(History, CodexOneSessionTakesOnlyThatFolder) {
  fs::create_directories(codex_base / "s-Mine");
  const std::string base = codex_base.native();
  write_file(day / "rollout-mine.jsonl", header(base + "/s-Mine"));
  write_file(day / "rollout-mine-slash.jsonl", header(base + "//s-Mine/./"));
  write_file(day / "rollout-inside-mine.jsonl", header(base + "/s-Mine/sub"));
  write_file(day / "rollout-other.jsonl", header(base + "/s-Other"));

  auto n = run(Provider::Codex, codex_base / "s-Mine");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 2u);
  EXPECT_FALSE(fs::exists(day / "rollout-mine.jsonl"));
  EXPECT_FALSE(fs::exists(day / "rollout-mine-slash.jsonl"));
  EXPECT_TRUE(fs::exists(day / "rollout-inside-mine.jsonl"));
  EXPECT_TRUE(fs::exists(day / "rollout-other.jsonl"));
}

// A relative base is refused before anything is removed, for both providers. The stores hold
// entries that an absolute base would match, so the two checks at the end would notice a partial
// deletion.
TEST_F(History, ARelativeWorkBaseDeletesNothing) {
  const std::string enc = encode_project_dir(claude_base);
  project(enc + "-s-Ab12");
  write_file(day / "rollout-a.jsonl", header(codex_base.native() + "/s-A"));
  for (Provider p : {Provider::Claude, Provider::Codex}) {
    auto n = delete_history(p, roots, "data/ai.tavrix.desktop/cli/codex/work", std::nullopt);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), (HistoryError{HistoryErrorKind::InvalidInput, "work base must be an absolute path"}));
    // The reply keeps the error's text behind a fixed prefix and gives the failure code
    // "cli_crashed", the same code as for a failed removal.
    auto reply = history_delete_reply(n);
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(),
              (CommandFailure{"cli_crashed", "could not delete the CLI history: work base must be an absolute path"}));
  }
  EXPECT_TRUE(fs::exists(projects / (enc + "-s-Ab12")));
  EXPECT_TRUE(fs::exists(day / "rollout-a.jsonl"));
}

// A store that was never created is a success with a count of zero, not an error. Both levels are
// covered: the configured folder itself missing, and that folder present without its projects or
// sessions.
TEST_F(History, MissingFoldersHoldNothing) {
  const HistoryRoots none{root / "no-claude", root / "no-codex"};
  const HistoryRoots empty_stores{root / "claude-empty", root / "codex-empty"};
  fs::create_directories(root / "claude-empty");  // a config folder without projects
  fs::create_directories(root / "codex-empty");   // a home without sessions
  for (const auto& r : {none, empty_stores}) {
    for (Provider p : {Provider::Claude, Provider::Codex}) {
      auto n = delete_history(p, r, base(p), std::nullopt);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 0u);
      EXPECT_EQ(history_delete_reply(n).value(), R"({"deleted":0})");
    }
  }
}

// The deletion stops at the first failed removal and returns that error without a count, even
// though one item is already gone. Both providers run on the same tree because their stores do not
// overlap.
TEST_F(History, AFailedRemovalStopsAndKeepsWhatWentBefore) {
  const std::string enc = encode_project_dir(claude_base);
  for (const char* s : {"-s-A", "-s-B", "-s-C"}) project(enc + s);
  for (const std::string s : {"a", "b", "c"})
    write_file(day / ("rollout-" + s + ".jsonl"), header(codex_base.native() + "/s-" + s));

  for (Provider p : {Provider::Claude, Provider::Codex}) {
    SCOPED_TRACE(std::string(wire_name(p)));
    // Records the names in the order the deletion asks for them, so the check further down need
    // not assume which of the three came first.
    std::vector<std::string> asked;
    // The second removal fails as the system would refuse it.
    HistoryRemover failing = [&](const HistoryItem& item) -> tavrix::Result<void, HistoryError> {
      asked.push_back(item.name());
      EXPECT_EQ(item.kind(), p == Provider::Claude ? HistoryItem::Kind::ProjectFolder : HistoryItem::Kind::RolloutFile);
      if (asked.size() == 2) return tavrix::err(HistoryError{HistoryErrorKind::Io, "Permission denied"});
      // Other calls do the real removal, so the first item truly leaves the disk and the later run
      // has only two to find.
      return remove_history_item(item);
    };
    auto n = delete_history(p, roots, base(p), std::nullopt, failing);
    ASSERT_FALSE(n.ok());
    // Exactly two requests show that the third item was not tried after the failure.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(history_delete_reply(n).error(),
              (CommandFailure{"cli_crashed", "could not delete the CLI history: Permission denied"}));

    // Whatever was removed stays removed; the next run picks up the rest.
    EXPECT_FALSE(fs::exists(projects / asked[0]) || fs::exists(day / asked[0]));
    auto again = run(p);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 2u);
    EXPECT_EQ(history_delete_reply(again).value(), R"({"deleted":2})");
  }
}

// Runs `fn` with room for only `spare` more open descriptors.
template <class F>
auto with_few_descriptors(std::size_t spare, F fn) {
  std::size_t open_fds = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_fds;
  rlimit saved{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // RLIMIT_NOFILE caps descriptor numbers, not how many are open, so the sum fits when the numbers
  // in use have no gaps. Only the soft limit changes; raising it again up to the untouched hard
  // limit needs no privilege.
  low.rlim_cur = open_fds + spare;
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto result = fn();
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  return result;
}

TEST_F(History, ACodexFolderThatCannotBeOpenedIsPassedOver) {
  // Too deep for the descriptors left: its folders cannot be opened, and the
  // walk goes on with the next one.
  fs::path deep = roots.codex_home / "sessions/a";
  // Twenty nested levels against six spare descriptors make sure the walk runs out before it
  // reaches the rollout at the bottom.
  for (int i = 0; i < 20; ++i) deep /= "d";
  write_file(deep / "rollout-deep.jsonl", header(codex_base.native() + "/s-A"));
  write_file(roots.codex_home / "sessions/b/rollout-b.jsonl", header(codex_base.native() + "/s-B"));

  auto n = with_few_descriptors(6, [&] { return run(Provider::Codex); });
  ASSERT_TRUE(n.ok());
  // Only the rollout under b is counted. The folder that could not be opened does not turn the run
  // into an error, unlike a removal that fails.
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(fs::exists(roots.codex_home / "sessions/b/rollout-b.jsonl"));
  EXPECT_TRUE(fs::exists(deep / "rollout-deep.jsonl"));
}

TEST_F(History, ARealRemovalErrorCarriesTheSystemText) {
  // Permissions do not stop root; running out of descriptors stops anyone.
  // The removal holds one per level of the tree, so a deep one fails.
  const std::string enc = encode_project_dir(claude_base);
  project(enc + "-s-A");
  fs::path deep = projects / (enc + "-s-B");
  // Forty levels need far more than the twelve descriptors allowed below, while the shallow -s-A
  // tree fits within them.
  for (int i = 0; i < 40; ++i) deep /= "d";
  fs::create_directories(deep);

  auto n = with_few_descriptors(12, [&] { return run(Provider::Claude); });

  ASSERT_FALSE(n.ok());
  // This is the system's own text for EMFILE, handed on without a prefix; the prefix is added only
  // when a reply is built.
  EXPECT_EQ(n.error(), (HistoryError{HistoryErrorKind::Io, "Too many open files"}));
  // The run ends at its first failure, so this holds only when -s-A is reached before -s-B.
  EXPECT_FALSE(fs::exists(projects / (enc + "-s-A")));
  EXPECT_TRUE(fs::exists(deep));

  auto again = run(Provider::Claude);
  ASSERT_TRUE(again.ok());
  // With the normal limit back, the same tree can be removed, and it is the only match left.
  EXPECT_EQ(*again, 1u);
  EXPECT_FALSE(fs::exists(projects / (enc + "-s-B")));
}

// The names and first line as the real CLIs write them.
TEST_F(History, TheRecordedForms) {
  const std::string fixtures = bridge_test::real_fixtures();
  // Claude names the project folder by the resolved working folder, also
  // when it was entered through a link.
  const std::string init = read_file(fixtures + "/claude-p-cwd-via-symlink.jsonl");
  // The fixture holds one JSON object per line, so only the text up to the first line feed is
  // parsed.
  const auto first = boost::json::parse(init.substr(0, init.find('\n'))).as_object();
  const std::string cwd(first.at("cwd").as_string());
  ASSERT_EQ(cwd, "/home/user/.local/share/ai.tavrix.desktop/cli/claude/work/s-Ab12Cd34Ef56Gh78");
  // Each character that is not a letter or digit becomes its own dash and runs are not merged:
  // "/." in "user/.local" gives "--".
  EXPECT_EQ(dash_non_alnum(cwd), "-home-user--local-share-ai-tavrix-desktop-cli-claude-work-s-Ab12Cd34Ef56Gh78");
  EXPECT_EQ(dash_non_alnum("/home/user/work"), "-home-user-work");

  const fs::path user = root / "home/user";
  // The recorded path does not exist on the test machine, so the same tail is rebuilt below the
  // scratch folder, where links can be resolved.
  const fs::path real_session = user / ".local/share/ai.tavrix.desktop/cli/claude/work/s-Ab12Cd34Ef56Gh78";
  fs::create_directories(real_session);
  fs::create_directory_symlink(user / ".local/share/ai.tavrix.desktop/cli", user / "linkroot");
  const fs::path via_link = user / "linkroot/claude/work/s-Ab12Cd34Ef56Gh78";
  const std::string session_id(first.at("session_id").as_string());
  // The folder is named by the real path, while the call below passes both the base and the
  // session through linkroot. It is found only if both are resolved.
  const fs::path folder = projects / dash_non_alnum(real_session.native());
  write_file(folder / (session_id + ".jsonl"), init);
  auto n = delete_history(Provider::Claude, roots, user / "linkroot/claude/work", via_link);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_FALSE(fs::exists(folder));

  // Codex: sessions/YYYY/MM/DD/rollout-<timestamp>-<thread id>.jsonl whose
  // first line is a session_meta object recording the working folder.
  const std::string resumed = read_file(fixtures + "/codex-deltest-3-resume-after-rollout-deleted.txt");
  const std::string marker = "/home/user/codex-home-deltest/";
  const auto at = resumed.find(marker);
  ASSERT_NE(at, std::string::npos);
  // Cuts the relative path out of the message: it starts right after the marker and ends before
  // the next comma.
  const std::string rel = resumed.substr(at + marker.size(), resumed.find(',', at) - at - marker.size());
  ASSERT_EQ(rel, "sessions/2026/12/18/rollout-2026-12-18T21-57-19-01a28b28-d9e2-7942-9a41-579a5095aa75.jsonl");
  const std::string turn = read_file(fixtures + "/codex-deltest-1-first-turn.jsonl");
  const auto started = boost::json::parse(turn.substr(0, turn.find('\n'))).as_object();
  const std::string thread(started.at("thread_id").as_string());
  // Ties the two fixtures together: the thread id reported by the first turn is part of the
  // rollout's file name.
  ASSERT_TRUE(rel.find(thread) != std::string::npos);

  const fs::path codex_work = user / ".local/share/ai.tavrix.desktop/cli/codex/work";
  fs::create_directories(codex_work / "s-Zx98Yw76Vu54Ts32");
  boost::json::object meta{{"timestamp", "2026-12-18T21:57:19.861Z"},
                           {"type", "session_meta"},
                           {"payload", boost::json::object{{"id", thread},
                                                           {"timestamp", "2026-12-18T21:57:19.861Z"},
                                                           {"cwd", (codex_work / "s-Zx98Yw76Vu54Ts32").native()},
                                                           {"originator", "codex_exec"},
                                                           {"cli_version", "0.177.3"}}}};
  // A separate home keeps this rollout apart from the shared store, so the expected count of 1
  // covers this file alone.
  const HistoryRoots deltest{roots.claude_dir, root / "codex-home-deltest"};
  // The second line has no cwd, so the match must come from the first line alone.
  write_file(deltest.codex_home / rel, boost::json::serialize(meta) + "\n" + R"({"type":"response_item"})" "\n");
  auto m = delete_history(Provider::Codex, deltest, codex_work, std::nullopt);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, 1u);
  EXPECT_FALSE(fs::exists(deltest.codex_home / rel));
}

}  // namespace
