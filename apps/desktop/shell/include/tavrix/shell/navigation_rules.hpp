#pragma once
// Which navigations the main webview may make: only to the embedded assets'
// own origins and to about:, blob: and data: URLs.

#include <string_view>

namespace tavrix::shell {

struct AssetOrigins {
  std::string_view custom_scheme;  // assets under scheme://custom_host
  std::string_view custom_host;
  std::string_view http_host;      // assets also over http(s)://http_host; empty: none
};

// This build's origins: tavrix://localhost only; the assets are never served
// over http here.
inline constexpr AssetOrigins kAssetOrigins{"tavrix", "localhost", ""};

// `scheme` and `host` as the URL parser gives them (lower case, host without
// port). The port and the path are not looked at.
bool navigation_allowed(std::string_view scheme, std::string_view host,
                        const AssetOrigins& origins = kAssetOrigins) noexcept;

}  // namespace tavrix::shell
