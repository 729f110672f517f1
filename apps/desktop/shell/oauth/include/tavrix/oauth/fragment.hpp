#pragma once
// The redirect's URL fragment, as the sign-in page posts it back.

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrix/common/result.hpp"
#include "tavrix/oauth/outcome.hpp"

namespace tavrix::oauth {

struct OauthCallback {
  std::string state;
  OauthOutcome outcome;
};

// "http://localhost/?" + text parsed as a URL, its query read as form pairs.
// A refusal is the HTTP status to answer (always 400).
Result<OauthCallback, std::uint16_t> parse_oauth_fragment(std::string_view text);

// Compares in time that depends only on the greater length. The accumulator
// is as wide as size_t, so no length difference can wrap to zero.
bool states_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace tavrix::oauth
