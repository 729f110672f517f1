/*
 * Checks how the environment of a CLI child is built from the inherited one. API keys and the
 * program's own variables are scrubbed first, then the CLI's folder is put on PATH, and the
 * caller's extras are added last. That order lets an extra set a name the scrub has just removed.
 */
#include <gtest/gtest.h>

#include "tavrix/bridge/child_env.hpp"

namespace {

using namespace tavrix::bridge;

// Key names match whole and in any case, so OPENAI_API_KEY_FILE stays; the TAVRIX_ prefix is
// case-sensitive. The survivors keep their order.
TEST(ScrubChildEnv, RemovesKeysInAnyCaseAndOurOwnPrefixExactly) {
  const EnvPairs in = {
      {"HOME", "/h"},
      {"ANTHROPIC_API_KEY", "k1"},
      {"anthropic_auth_token", "k2"},
      {"Codex_Api_Key", "k3"},
      {"openai_api_key", "k4"},
      {"XAI_API_KEY", "k5"},
      {"OPENAI_API_KEY_FILE", "kept"},
      {"TAVRIX_HOST_URL", "x"},
      {"TAVRIX_", "x"},
      {"Tavrix_X", "kept"},
      {"TAVRIXX", "kept"},
      {"MY_TAVRIX_Y", "kept"},
      {"CLAUDE_CONFIG_DIR", "/c"},
  };
  const EnvPairs want = {
      {"HOME", "/h"},       {"OPENAI_API_KEY_FILE", "kept"}, {"Tavrix_X", "kept"},
      {"TAVRIXX", "kept"},  {"MY_TAVRIX_Y", "kept"},         {"CLAUDE_CONFIG_DIR", "/c"},
  };
  EXPECT_EQ(scrub_child_env(in), want);
}

TEST(CliChildEnv, CliFolderFirstOnPathUnlessPresentThenExtrasWin) {
  struct Case {
    std::string name;
    EnvPairs in;
    EnvPairs extra;
    EnvPairs want;
  };
  const Case cases[] = {
      {"folder added in front", {{"PATH", "/usr/bin:/bin"}}, {}, {{"PATH", "/opt/node/bin:/usr/bin:/bin"}}},
      {"already there (trailing slash)", {{"PATH", "/usr/bin:/opt/node/bin/"}}, {},
       {{"PATH", "/usr/bin:/opt/node/bin/"}}},
      {"no PATH at all", {{"HOME", "/h"}}, {}, {{"HOME", "/h"}, {"PATH", "/opt/node/bin"}}},
      {"extras come after the scrub and a later pair wins",
       {{"PATH", "/opt/node/bin"}, {"OPENAI_API_KEY", "secret"}},
       {{"TAVRIX_HOST_URL", "a"}, {"X", "1"}, {"X", "2"}},
       {{"PATH", "/opt/node/bin"}, {"TAVRIX_HOST_URL", "a"}, {"X", "2"}}},
  };
  // The folder comes from the program path: /opt/node/bin/claude gives /opt/node/bin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cli_child_env(c.in, "/opt/node/bin/claude", c.extra), c.want);
  }
}

}  // namespace
