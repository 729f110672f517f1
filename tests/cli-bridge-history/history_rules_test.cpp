// The pure rules of the history deletion: names, rollout headers, paths.

#include <gtest/gtest.h>

#include "tavrix/bridge/history_rules.hpp"

namespace {

using namespace tavrix::bridge;

// Holds tables of inputs and wanted answers for the text rules of history deletion: turning a path
// into a dashed name, recognising rollout file names, reading the cwd from a rollout header and
// comparing paths. Rows stand alone and share no state. Refusals are pinned as closely as matches,
// since a doubtful name or header must not count as a hit. Comparison leaves ".." as it is;
// resolving it is the separate job of lexically_normal.
TEST(DashNonAlnum, OneDashPerCharacter) {
  // Neighbouring dashes are not merged: "u/.local" becomes "u--local". Different paths can share a
  // result, as "/a.b" and "/a/b" both give "-a-b", so the name cannot be turned back into a path.
  struct Case {
    std::string in, want;
  } const cases[] = {
      {"", ""},
      {"AZaz09", "AZaz09"},
      {"/home/u/.local/x.y/s-Ab12", "-home-u--local-x-y-s-Ab12"},
      {"caf\xC3\xA9", "caf-"},                    // é: two bytes, one character
      {"\xE2\x82\xAC" "1", "-1"},                 // €
      {"\xF0\x9F\x98\x80" "x", "-x"},             // an emoji
      {"\xEF\xBF\xBD", "-"},                      // U+FFFD of a lossy name
      {"a b\tc_d~e", "a-b-c-d-e"},
      {"\\:", "--"},
  };
  for (const auto& c : cases) EXPECT_EQ(dash_non_alnum(c.in), c.want) << c.in;
}

TEST(RolloutName, PrefixSuffixAndCaseExact) {
  // The dash is part of the prefix, so "rollout.jsonl" fails. The middle may be empty and need not
  // hold a date or an id, but a byte that is not UTF-8 is refused.
  struct Case {
    std::string name;
    bool want;
  } const cases[] = {
      {"rollout-2026-12-18T21-57-19-01a28b28-d9e2-7942-9a41-579a5095aa75.jsonl", true},
      {"rollout-.jsonl", true},
      {"rollout-1.jsonl", true},
      {"rollout.jsonl", false},
      {"ROLLOUT-1.jsonl", false},
      {"rollout-1.JSONL", false},
      {"rollout-1.json", false},
      {"rollout-1.jsonl.bak", false},
      {"xrollout-1.jsonl", false},
      {"rollout-\xFF.jsonl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rollout_name(c.name), c.want) << c.name;
}

TEST(RolloutCwd, OnlyAStringCwdInAnObjectPayload) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  } const cases[] = {
      {R"({"type":"session_meta","payload":{"id":"t","cwd":"/w/s-A"}})" "\n", "/w/s-A"},
      {R"({"payload":{"cwd":"/w/s-A"}})", "/w/s-A"},                  // no line feed: the end of the file
      {"  \t" R"({"payload":{"cwd":"/w"}})" " \r\n", "/w"},          // white space at both ends
      {R"({"payload":{"cwd":"caf\u00e9"}})", "caf\xC3\xA9"},
      {"", std::nullopt},
      {"not json\n", std::nullopt},
      {R"({"payload":{"cwd":"/w"}} x)", std::nullopt},               // one value only
      {R"({"payload":{"cwd":"/w"}}{})", std::nullopt},
      {"{\"payload\":{\"cwd\":\"/w\xFF\"}}", std::nullopt},          // invalid UTF-8
      {R"([{"payload":{"cwd":"/w"}}])", std::nullopt},
      {R"({"cwd":"/w"})", std::nullopt},
      {R"({"payload":"/w"})", std::nullopt},
      {R"({"payload":{"cwd":7}})", std::nullopt},
      {R"({"payload":{"cwd":null}})", std::nullopt},
      {R"({"payload":{}})", std::nullopt},
      {R"({"payload":{"cwd":"/a","cwd":"/b"}})", std::nullopt},       // a member twice decides nothing
  };
  for (const auto& c : cases) EXPECT_EQ(rollout_cwd(c.line), c.want) << c.line;
}

TEST(PathCompare, ByComponents) {
  // A path is not strictly inside itself, so the two flags are never both true. Empty and "."
  // components are skipped, which makes "/w/" equal to "/w".
  struct Case {
    std::string a, b;
    bool same, a_inside_b;
  } const cases[] = {
      {"/w/s-A", "/w", false, true},
      {"/w", "/w", true, false},
      {"/w/", "/w", true, false},
      {"//w//s-A/", "/w", false, true},
      {"/w/./s-A", "/w/.", false, true},
      {"/work2/s-A", "/work", false, false},  // a string prefix is no parent
      {"/w/../x", "/w", false, true},         // ".." is a real component: only canonical forms are compared
      {"w/s-A", "/w", false, false},          // relative and absolute never meet
      {"w/s-A", "w", false, true},
      {"/W/s-A", "/w", false, false},         // letter case counts
      {"/", "/", true, false},
      {"/x", "/", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(lies_strictly_inside(c.a, c.b), c.a_inside_b) << c.a << " in " << c.b;
  }
}

TEST(LexicallyNormal, DotsResolvedByTheText) {
  // At the root a ".." has nothing to remove and vanishes, while a relative path keeps the
  // surplus: "a/../../b" gives "../b". An empty result is written as ".", and trailing slashes go.
  struct Case {
    std::string in, want;
  } const cases[] = {
      {"/a/b/../c", "/a/c"},  {"/a/./b//", "/a/b"}, {"/../a", "/a"}, {"/a/..", "/"},
      {"a/../../b", "../b"},  {"", "."},             {"./", "."},     {"/w/s-Gone/../../x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(lexically_normal(c.in), c.want) << c.in;
}

}  // namespace
