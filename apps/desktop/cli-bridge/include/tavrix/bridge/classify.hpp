#pragma once
// Classifies a CLI's failure text into the error codes the web application
// understands.

#include <string>
#include <string_view>

namespace tavrix::bridge {

inline constexpr std::string_view kCliAuthError = "cli_auth_error";
inline constexpr std::string_view kCliRateLimited = "cli_rate_limited";
inline constexpr std::string_view kCliCrashed = "cli_crashed";

// "cli_auth_error", "cli_rate_limited", or the text itself unchanged. Phrases
// are matched in any ASCII letter case; sign-in phrases win over rate limits.
std::string classify_error(std::string_view text);

// The code of a CLI that ended in the middle of a turn, from its stderr tail
// (empty when there was no process): the sign-in or rate-limit code, else
// "cli_crashed".
std::string_view crash_reason(std::string_view stderr_tail);

}  // namespace tavrix::bridge
