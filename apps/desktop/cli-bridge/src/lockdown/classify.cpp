/*
 * Maps free error text to a fixed code by searching it for known phrases. Both public functions
 * share code_of and differ when nothing matches: classify_error hands the text back unchanged,
 * while crash_reason answers with the general crash code.
 */
#include "tavrix/bridge/classify.hpp"

#include <array>

namespace tavrix::bridge {

namespace {

// "not logged in" is how Codex reports a missing sign-in (no JSON line, only
// stderr), so it counts as a sign-in failure, not a crash.
constexpr std::array<std::string_view, 8> kAuthPhrases = {
    "status 401",         "401 unauthorized", "invalid api key",  "authentication required",
    "not authenticated",  "please run /login", "invalid_api_key", "not logged in",
};

constexpr std::array<std::string_view, 6> kRateLimitPhrases = {
    "status 429", "429 too many requests", "rate limit", "usage limit", "too many requests",
    "quota exceeded",
};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& phrases) {
  for (std::string_view p : phrases) {
    if (haystack.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Sign-in phrases are tried first, so text with both "status 401" and "rate limit" is a sign-in
// error. Only the text is lowered here, so a phrase added to the tables must be in lower case to
// match.
std::string_view code_of(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (contains_any(lower, kAuthPhrases)) return kCliAuthError;
  if (contains_any(lower, kRateLimitPhrases)) return kCliRateLimited;
  return {};
}

}  // namespace

std::string classify_error(std::string_view text) {
  const std::string_view code = code_of(text);
  return std::string(code.empty() ? text : code);
}

std::string_view crash_reason(std::string_view stderr_tail) {
  const std::string_view code = code_of(stderr_tail);
  return code.empty() ? kCliCrashed : code;
}

}  // namespace tavrix::bridge
