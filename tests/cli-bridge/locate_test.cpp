// The search folders and the search itself, on real scratch folders.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/bridge/locate.hpp"

namespace {

using namespace tavrix::bridge;
using bridge_test::TempDir;
namespace fs = std::filesystem;

// Keeps each folder's exact spelling for the comparison. fs::path equality works element by
// element on POSIX, so it would take /a//b and /a/b for the same path and hide a change in how an
// entry is written.
std::vector<std::string> texts(const std::vector<fs::path>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.string());
  return out;
}

// The replace option sets the mode bits exactly, whatever the umask gave the new file, so a mode
// of 0644 really leaves no execute bit.
void make_program(const fs::path& p, unsigned mode = 0755) {
  bridge_test::write_file(p, "#!/bin/sh\nexit 0\n");
  fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

TEST(CliSearchDirs, OrderDropsEmptyAndRepeatedFolders) {
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::optional<std::string> appdata;
    std::vector<std::string> want;
  };
  // The folders expected for the home folder /h, in search order. The test never creates them, so
  // they are listed without having to exist. The node version test below skips this same number of
  // entries.
  const std::vector<std::string> fixed = {"/opt/homebrew/bin",   "/usr/local/bin",    "/h/.npm-global/bin",
                                          "/h/.local/bin",       "/h/.claude/local", "/h/.volta/bin",
                                          "/h/.bun/bin"};
  // Builds an expected list: the PATH entries, then each fixed folder not already among them, then
  // the entries that come last. The check is on exact text, so with({"/a"}) gives /a and the seven
  // fixed folders. An entry that means a fixed folder but is spelled differently needs its list
  // written by hand.
  auto with = [&](std::vector<std::string> front, std::vector<std::string> back = {}) {
    std::vector<std::string> all = std::move(front);
    for (std::size_t i = 0; i < fixed.size(); ++i)
      if (std::find(all.begin(), all.end(), fixed[i]) == all.end()) all.push_back(fixed[i]);
    for (auto& b : back) all.push_back(b);
    return all;
  };
  const Case cases[] = {
      {"no PATH, no APPDATA", std::nullopt, std::nullopt, with({})},
      {"PATH entries first, empty ones dropped", "/a::/b:", std::nullopt, with({"/a", "/b"})},
      {"a repeated entry counts once", "/a:/a/:/a//:/./a", std::nullopt, with({"/a"})},
      {"quotes are part of a POSIX entry", "\"/q:x\"", std::nullopt, with({"\"/q", "x\""})},
      {"a PATH entry equal to a fixed folder keeps its PATH place", "/h/.local/bin/:/z", std::nullopt,
       {"/h/.local/bin/", "/z", "/opt/homebrew/bin", "/usr/local/bin", "/h/.npm-global/bin", "/h/.claude/local",
        "/h/.volta/bin", "/h/.bun/bin"}},
      {"backslashes and slashes compare alike", "\\usr\\local\\bin", std::nullopt, [&] {
         // with() does not see this entry as /usr/local/bin and adds the fixed folder as well,
         // giving eight entries. Erasing the fixed one leaves the seven that are wanted, with the
         // backslash spelling in front.
         auto v = with({"\\usr\\local\\bin"});
         v.erase(std::find(v.begin(), v.end(), "/usr/local/bin"));
         return v;
       }()},
      {"letter case matters", "/USR/LOCAL/BIN", std::nullopt, with({"/USR/LOCAL/BIN"})},
      {"relative entries stay as given", "bin:.", std::nullopt, with({"bin", "."})},
      {"APPDATA's npm folder comes last", std::nullopt, "/roam", with({}, {"/roam/npm"})},
      {"an empty APPDATA gives a relative npm folder", std::nullopt, "", with({}, {"npm"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(texts(cli_search_dirs("/h", c.path, c.appdata)), c.want);
  }
}

// The order goes by name as text and not by version number: "9.11.2" comes before "23.0.0" because
// '9' sorts after '2'.
TEST(CliSearchDirs, NodeVersionFoldersByNameDescendingWhenTheyHoldBin) {
  TempDir t;
  const fs::path node = t / "home/.nvm/versions/node";
  for (const char* v : {"18.0.0", "22.1.0", "9.11.2"}) fs::create_directories(node / v / "bin");
  fs::create_directories(node / "20.0.0");                   // no bin folder
  bridge_test::write_file(node / "21.0.0/bin", "a file");    // bin is not a folder
  fs::create_directories(t / "elsewhere/bin");
  fs::create_directory_symlink(t / "elsewhere", node / "23.0.0");  // followed
  auto dirs = texts(cli_search_dirs(t / "home", std::nullopt, std::nullopt));
  const std::string base = node.string();
  // Without PATH and APPDATA the list opens with the seven fixed folders, so whatever follows them
  // came from the node versions.
  std::vector<std::string> node_dirs(dirs.begin() + 7, dirs.end());
  EXPECT_EQ(node_dirs, (std::vector<std::string>{base + "/9.11.2/bin", base + "/23.0.0/bin", base + "/22.1.0/bin",
                                                 base + "/18.0.0/bin"}));
}

// A listing that cannot read some of its entries goes on past them.
TEST(CliSearchDirs, NodeVersionEntryThatCannotBeReadIsPassedOver) {
  TempDir t;
  for (const char* v : {"18.0.0", "22.1.0"}) fs::create_directories(t / v / "bin");
  fs::create_directories(t / "20.0.0");  // no bin folder
  using Step = std::optional<tavrix::Result<ListedEntry, std::error_code>>;
  // A Step has two layers: an empty optional ends the listing, while a filled one holds either an
  // entry or the error met while reading it. An error is therefore not the end.
  const auto unreadable = [] { return Step(tavrix::err(std::make_error_code(std::errc::io_error))); };
  const auto entry = [&](const char* name) { return Step(ListedEntry{name, t / name}); };
  // The errors stand at the start, twice in a row between entries, and at the very end, so a
  // reader that stops at its first error finds nothing at all.
  std::vector<Step> steps = {unreadable(), entry("18.0.0"), unreadable(), unreadable(), entry("20.0.0"),
                             entry("22.1.0"), unreadable()};
  std::size_t at = 0;
  // Hands out the seven steps one by one, then an empty one on every further call.
  const DirListing listing = [&]() -> Step { return at < steps.size() ? steps[at++] : Step(); };
  std::vector<std::string> found;
  while (auto dir = next_bin_dir(listing)) {
    EXPECT_EQ(dir->second, t / dir->first / "bin");
    found.push_back(dir->first);
  }
  EXPECT_EQ(found, (std::vector<std::string>{"18.0.0", "22.1.0"}));
  // All seven steps were taken, so the search read past the last error to the real end of the
  // listing.
  EXPECT_EQ(at, steps.size());
}

// Each lettered folder holds one kind of candidate, and the cases combine them in search order.
// Both d and e hold a runnable program, so only the order of the folders makes d the answer.
TEST(FindCliInDirs, FirstFolderWithARunnableRegularFileWins) {
  TempDir t;
  fs::create_directories(t / "a");
  fs::create_directories(t / "b/claude");          // a folder named like the program
  make_program(t / "c/claude", 0644);              // not executable
  make_program(t / "d/claude");
  make_program(t / "e/claude");
  make_program(t / "target/real-claude");
  fs::create_directories(t / "f");
  fs::create_symlink(t / "target/real-claude", t / "f/claude");  // links are followed
  fs::create_directories(t / "g");
  fs::create_symlink(t / "missing", t / "g/claude");             // dangling
  make_program(t / "d/claude.exe");
  // This folder has no claude, so the Claude search finds nothing in it, while the Codex search at
  // the end must pass over d to reach it.
  make_program(t / "h/codex");

  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"skips empty, folder and non-executable candidates", {"a", "b", "c", "d", "e"}, "d"},
      {"a link to a program counts", {"g", "f", "d"}, "f"},
      {"no match anywhere", {"a", "b", "c", "g", "missing-folder"}, std::nullopt},
      {"only the bare name is a candidate", {"h"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<fs::path> dirs;
    for (const auto& d : c.dirs) dirs.push_back(t / d);
    auto got = find_cli_in_dirs(Provider::Claude, dirs);
    if (c.want) {
      ASSERT_TRUE(got);
      // For the linked program the wanted path is the link's own, f/claude, and not the target it
      // leads to.
      EXPECT_EQ(*got, t / *c.want / "claude");
    } else {
      EXPECT_FALSE(got);
    }
  }
  EXPECT_EQ(find_cli_in_dirs(Provider::Codex, {t / "d", t / "h"}), t / "h/codex");
}

TEST(FindCliInDirs, RelativeFolderIsMadeAbsoluteAgainstTheCurrentFolder) {
  TempDir t;
  make_program(t / "bin/claude");
  // The current folder belongs to the whole process. It is put back before the assertions, because
  // a failed ASSERT returns at once and would leave later tests running in the scratch folder.
  const fs::path before = fs::current_path();
  fs::current_path(t.path());
  auto got = find_cli_in_dirs(Provider::Claude, {fs::path("bin")});
  fs::current_path(before);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->is_absolute());
  // Both sides are resolved first: the system may report the current folder with its links
  // followed, so the two spellings can differ for one file.
  EXPECT_EQ(fs::canonical(*got), fs::canonical(t / "bin/claude"));
}

// claude can be found only through PATH and codex only under the profile folder, so the pair of
// results shows which places were searched.
TEST(LocateCli, HomeFolderRules) {
  TempDir t;
  make_program(t / "path/claude");
  make_program(t / "profile/.local/bin/codex");
  struct Case {
    std::string name;
    EnvPairs env;
    std::optional<std::string> claude, codex;
  };
  const std::string path = (t / "path").string();
  const std::string profile = (t / "profile").string();
  const Case cases[] = {
      {"PATH search", {{"HOME", "/nonexistent"}, {"PATH", path}}, path + "/claude", std::nullopt},
      {"empty HOME falls back to USERPROFILE", {{"HOME", ""}, {"USERPROFILE", profile}, {"PATH", path}},
       path + "/claude", profile + "/.local/bin/codex"},
      {"no usable home: nothing is searched, not even PATH", {{"HOME", ""}, {"USERPROFILE", ""}, {"PATH", path}},
       std::nullopt, std::nullopt},
      {"no home variables at all", {{"PATH", path}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = locate_cli(Provider::Claude, c.env);
    auto cx = locate_cli(Provider::Codex, c.env);
    // Turning the optional path into optional text compares the exact spelling and keeps "not
    // found" distinct from an empty path.
    EXPECT_EQ(cl ? std::optional<std::string>(cl->string()) : std::nullopt, c.claude);
    EXPECT_EQ(cx ? std::optional<std::string>(cx->string()) : std::nullopt, c.codex);
  }
}

}  // namespace
