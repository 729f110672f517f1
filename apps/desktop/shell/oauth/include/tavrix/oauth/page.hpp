#pragma once
// The page served on the redirect URI: it takes the fragment, erases it from
// the address bar and posts it back to the listener.

#include <string_view>

namespace tavrix::oauth {

std::string_view sign_in_page() noexcept;

inline constexpr std::string_view kPageContentSecurityPolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; connect-src 'self'";

}  // namespace tavrix::oauth
