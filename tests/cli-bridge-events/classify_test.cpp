// Failure texts of a CLI to the error codes the web application understands.
#include <gtest/gtest.h>

#include "tavrix/bridge/classify.hpp"

namespace tavrix::bridge {
namespace {

// Each pair holds a text and the expected result of classify_error. Phrases are found inside
// longer texts and without regard to ASCII letter case, so "HTTP STATUS 401" gives cli_auth_error.
// A text without a known phrase comes back unchanged: "status 4O1" has a letter O in place of the
// zero and so returns itself.
TEST(ClassifyError, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unexpected status 401 Unauthorized: bad key", "cli_auth_error"},
      {"HTTP STATUS 401", "cli_auth_error"},
      {"Invalid API Key provided", "cli_auth_error"},
      {"Authentication Required", "cli_auth_error"},
      {"user not authenticated", "cli_auth_error"},
      {"Not logged in · Please run /login", "cli_auth_error"},
      {"error code: invalid_api_key", "cli_auth_error"},
      {"Error: Not logged in. Run `codex login` or set CODEX_API_KEY.", "cli_auth_error"},
      {"NOT LOGGED IN", "cli_auth_error"},
      {"exceeded retry limit, last status: 429 Too Many Requests", "cli_rate_limited"},
      {"got status 429", "cli_rate_limited"},
      {"Rate Limit reached", "cli_rate_limited"},
      {"You hit your USAGE LIMIT", "cli_rate_limited"},
      {"Quota Exceeded", "cli_rate_limited"},
      {"API Error: Server is temporarily limiting requests (not your usage limit) · retry", "cli_rate_limited"},
      // Both lists: the sign-in phrase wins.
      {"status 429 after status 401", "cli_auth_error"},
      // Neither: the text itself, letter case kept.
      {"interrupted", "interrupted"},
      {"Model Overloaded", "Model Overloaded"},
      {"status 4O1", "status 4O1"},
      {"", ""},
      // Only ASCII letters are folded.
      {"İNVALID API KEY", "İNVALID API KEY"},
  };
  for (const auto& [text, code] : cases) {
    // The text is added to the message because the loop would otherwise not show which row failed.
    EXPECT_EQ(classify_error(text), code) << text;
  }
}

// Here the fallback differs from classify_error: an empty or unknown tail gives cli_crashed, not
// the text itself. A known phrase still counts when backtrace lines follow it, which is how a tail
// from stderr can look.
TEST(CrashReason, FromTheStderrTail) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", "cli_crashed"},
      {"panic: something", "cli_crashed"},
      {"you have reached your usage limit", "cli_rate_limited"},
      {"Error: Not logged in. Run `codex login` or set CODEX_API_KEY.\nStack backtrace:\n  <unknown>", "cli_auth_error"},
      {"401 Unauthorized", "cli_auth_error"},
  };
  for (const auto& [tail, code] : cases) {
    EXPECT_EQ(crash_reason(tail), code) << tail;
  }
}

}  // namespace
}  // namespace tavrix::bridge
