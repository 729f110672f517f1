/*
 * Checks how a sign-in fragment becomes a state plus an outcome, and how two state texts are
 * compared. Each table row feeds one text to parse_oauth_fragment: a refused row must give error
 * 400, an accepted one must match both the decoded state and the outcome, which holds either a
 * token or an error. The comparison test stands apart and covers equal texts, unequal lengths and
 * trailing NUL bytes.
 */
#include "tavrix/oauth/fragment.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace tavrix::oauth {
namespace {

struct FragmentCase {
  const char* name;
  std::string text;
  // A refused row makes the test return before it reads state and outcome, so such rows carry only
  // filler there.
  bool refused;
  std::string state;
  OauthOutcome outcome;
};

void PrintTo(const FragmentCase& c, std::ostream* os) { *os << c.name; }

class FragmentTable : public ::testing::TestWithParam<FragmentCase> {};

TEST_P(FragmentTable, Outcome) {
  const auto& c = GetParam();
  auto r = parse_oauth_fragment(c.text);
  if (c.refused) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), 400);
    return;
  }
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->state, c.state);
  EXPECT_EQ(r->outcome, c.outcome);
}

OauthOutcome token(std::string t, std::string s) { return OauthResult{std::move(t), std::move(s)}; }
OauthOutcome error(std::string e) { return OauthError{std::move(e)}; }

// An error parameter outranks a token. The exact text access_denied passes through bare; the other
// values here, the empty one and ACCESS_DENIED included, gain the oauth_error: prefix. A second
// state, id_token or error is refused even when it repeats the first, while a doubled scope does
// no harm.
INSTANTIATE_TEST_SUITE_P(
    Oauth, FragmentTable,
    ::testing::Values(
        FragmentCase{"token", "state=S&id_token=a.b.c", false, "S", token("a.b.c", "S")},
        FragmentCase{"google_shape", "state=S&id_token=eyJ.x-y_z&authuser=0&prompt=none", false, "S", token("eyJ.x-y_z", "S")},
        FragmentCase{"decoded", "state=a%20b+c&id_token=%E2%82%AC", false, "a b c", token("\xE2\x82\xAC", "a b c")},
        FragmentCase{"invalid_utf8_replaced", "state=%FFS&id_token=%C3", false, "\xEF\xBF\xBDS", token("\xEF\xBF\xBD", "\xEF\xBF\xBDS")},
        FragmentCase{"extra_ignored", "state=S&id_token=T&scope=x&scope=y", false, "S", token("T", "S")},
        FragmentCase{"hash_ends_it", "state=S&id_token=T#state=X", false, "S", token("T", "S")},
        FragmentCase{"tab_removed_by_url_parser", "state=S&id_\ttoken=T", false, "S", token("T", "S")},
        FragmentCase{"access_denied", "state=S&error=access_denied&id_token=T", false, "S", error("access_denied")},
        FragmentCase{"other_error", "error=interaction_required&state=S", false, "S", error("oauth_error:interaction_required")},
        FragmentCase{"empty_error", "state=S&error=", false, "S", error("oauth_error:")},
        FragmentCase{"error_name_only", "state=S&error", false, "S", error("oauth_error:")},
        FragmentCase{"error_case", "state=S&error=ACCESS_DENIED", false, "S", error("oauth_error:ACCESS_DENIED")},
        FragmentCase{"empty", "", true, "", error("")},
        FragmentCase{"no_state", "id_token=T", true, "", error("")},
        FragmentCase{"empty_state", "state=&id_token=T", true, "", error("")},
        FragmentCase{"no_token", "state=S", true, "", error("")},
        FragmentCase{"empty_token", "state=S&id_token=", true, "", error("")},
        FragmentCase{"state_twice_same", "state=S&state=S&id_token=T", true, "", error("")},
        FragmentCase{"token_twice", "state=S&id_token=T&id_token=T", true, "", error("")},
        FragmentCase{"error_twice", "state=S&error=a&error=b", true, "", error("")},
        FragmentCase{"error_without_state", "error=access_denied", true, "", error("")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OauthStatesEqual, ComparesWholeTexts) {
  EXPECT_TRUE(states_equal("", ""));
  EXPECT_TRUE(states_equal("state-1", "state-1"));
  EXPECT_FALSE(states_equal("state-1", "state-2"));
  EXPECT_FALSE(states_equal("S", ""));
  // The explicit length 2 keeps the NUL in the string; built from the literal alone it would end
  // at S and equal the right side.
  EXPECT_FALSE(states_equal(std::string("S\0", 2), "S"));
  // A one-byte accumulator would take a length difference of 256 as equal.
  EXPECT_FALSE(states_equal("S", "S" + std::string(256, '\0')));
  // 65536 is zero in its low 16 bits, so a two-byte accumulator would miss this difference.
  EXPECT_FALSE(states_equal("S" + std::string(65536, '\0'), "S"));
}

}  // namespace
}  // namespace tavrix::oauth
