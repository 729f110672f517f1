// The session's files and work folder on a real file system.

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/bridge/session_files.hpp"

namespace {

using namespace tavrix::bridge;
namespace fs = std::filesystem;
using bridge_test::read_file;
using bridge_test::TempDir;

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask drops
// the file type bits: st_mode 0100600 for a private regular file comes back as 0600. A failed
// lstat is recorded as a test failure and yields 0, because the struct starts zeroed.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SessionFiles, McpConfigIsRewrittenWholeAndPrivate) {
  TempDir run;
  // Longer than the second config on purpose: a rewrite that did not shorten the file would leave
  // a tail of this text behind.
  auto first = write_mcp_config(run.path(), {"/opt/a-much-longer-shim-path/tavrix-mcp", "http://127.0.0.1:1", "/s"});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, run.path() / "mcp.json");
  auto second = write_mcp_config(run.path(), {"/m", "http://127.0.0.1:2", "/s"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(read_file(*second), claude_mcp_config_json({"/m", "http://127.0.0.1:2", "/s"}).value());
  EXPECT_EQ(mode_of(*second), 0600u);
}

TEST(SessionFiles, InstructionsAreWrittenAsGiven) {
  TempDir run;
  // The carriage return and the two-byte character show that no text conversion takes place. The
  // empty text comes second, so it must also clear what the first pass wrote.
  for (const std::string& text : {std::string("Be brief.\r\n\xc3\xa9"), std::string()}) {
    auto path = write_instructions(run.path(), text);
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, run.path() / "instructions.md");
    EXPECT_EQ(read_file(*path), text);
  }
}

TEST(SessionFiles, APlantedLinkIsRefusedNotFollowed) {
  TempDir run;
  const fs::path target = run / "elsewhere";
  bridge_test::write_file(target, "keep");
  fs::create_symlink(target, run / "mcp.json");
  fs::create_symlink(target, run / "instructions.md");
  // Both links lead to a writable file, so a writer that followed them would succeed and replace
  // "keep". This writer reports the same InvalidPath as for a missing folder, while
  // write_instructions passes on the system's own code.
  EXPECT_EQ(write_mcp_config(run.path(), {"/m", "u", "/s"}).error(), LaunchError::InvalidPath);
  auto w = write_instructions(run.path(), "x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_file(target), "keep");
}

TEST(SessionFiles, MissingRunFolderFails) {
  TempDir run;
  EXPECT_EQ(write_mcp_config(run / "gone", {"/m", "u", "/s"}).error(), LaunchError::InvalidPath);
  auto w = write_instructions(run / "gone", "x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(w.error().text.empty());
}

TEST(SessionDir, NamedPrivateUniqueAndRemovedWithItsHandle) {
  TempDir root;
  // Neither level exists yet, so the first call has to make both.
  const fs::path base = root / "claude/work";
  std::set<std::string> names;
  fs::path kept;
  {
    auto a = create_session_dir(base);
    auto b = create_session_dir(base);
    ASSERT_TRUE(a.ok() && b.ok());
    for (const WorkDir* d : {&*a, &*b}) {
      const std::string name = d->path().filename().string();
      // The prefix "s-" and 16 random characters.
      ASSERT_EQ(name.size(), 18u) << name;
      EXPECT_EQ(name.substr(0, 2), "s-");
      for (char c : name.substr(2)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
      EXPECT_EQ(mode_of(d->path()), 0700u);
      EXPECT_EQ(d->path().parent_path(), base);
      names.insert(name);
    }
    bridge_test::write_file(a->path() / "deep/file", "x");
    kept = a->path();
    // The move hands over the duty to remove the folder. The source is left with an empty path,
    // and the folder, with the file nested in it, goes when `moved` ends with the block.
    WorkDir moved = std::move(*a);
    EXPECT_TRUE(a->path().empty());
    EXPECT_TRUE(fs::exists(kept));
  }
  EXPECT_EQ(names.size(), 2u);
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(base));
}

TEST(SessionDir, NamesAreDrawnFromAllSixtyTwoCharacters) {
  std::set<char> seen;
  // 400 names of 16 characters give 6400 draws. With even odds, a given character stays unseen
  // with a chance of about e^-104, so a missing one means it cannot be drawn.
  for (int i = 0; i < 400; ++i)
    for (char c : random_session_dir_name().substr(2)) seen.insert(c);
  EXPECT_EQ(seen.size(), 62u);
}

TEST(SessionDir, AClashDrawsAgainAndEndlessClashesGiveUp) {
  TempDir root;
  fs::create_directories(root / "s-AAAAAAAAAAAAAAAA");
  int draws = 0;
  // The first name is already taken by the folder above, so exactly one more draw is needed.
  auto d = create_session_dir(root.path(), [&] { return ++draws == 1 ? "s-AAAAAAAAAAAAAAAA" : "s-BBBBBBBBBBBBBBBB"; });
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(draws, 2);
  EXPECT_EQ(d->path(), root / "s-BBBBBBBBBBBBBBBB");

  draws = 0;
  auto never = create_session_dir(root.path(), [&] {
    ++draws;
    return "s-AAAAAAAAAAAAAAAA";
  });
  ASSERT_FALSE(never.ok());
  // The limit on attempts: a name source that only repeats itself ends in an error and not in a
  // hang. The existing folder is neither handed out nor removed.
  EXPECT_EQ(draws, 65536);
  EXPECT_EQ(never.error().code, std::errc::file_exists);
  EXPECT_EQ(never.error().text, "too many temporary files exist");
  EXPECT_TRUE(fs::exists(root / "s-AAAAAAAAAAAAAAAA"));
}

TEST(SessionDir, BaseThatCannotBeMadeFails) {
  TempDir root;
  bridge_test::write_file(root / "file", "x");
  auto d = create_session_dir(root / "file/work");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().code, std::errc::not_a_directory);
}

}  // namespace
