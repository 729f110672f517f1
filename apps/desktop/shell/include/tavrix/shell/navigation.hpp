#pragma once
// External links: the navigation guard of the main webview, the opening of
// https URLs in the user's default browser, and the body of open_external.

#include <functional>
#include <string>
#include <string_view>

#include "tavrix/common/result.hpp"
#include "tavrix/shell/navigation_rules.hpp"
#include "tavrix/url/url.hpp"

namespace tavrix::shell {

// Hands a URL text to the system's default handler; gives its error text on
// failure.
using BrowserOpener = std::function<Result<void, std::string>(const std::string& url)>;

// https only: the URL as the parser writes it goes to the opener. Errors:
// "only_https", or "open_failed: " and the opener's text.
Result<void, std::string> open_in_browser(const BrowserOpener& opener, const url::Url& url);

// True allows the navigation. A refused URL is handed to open_in_browser
// (so https ones open in the browser) and the outcome dropped.
bool guard_navigation(const BrowserOpener& opener, const url::Url& url,
                      const AssetOrigins& origins = kAssetOrigins);
// The same on the text the webview reports; a text that does not parse is
// refused and nothing is opened.
bool guard_navigation(const BrowserOpener& opener, std::string_view uri,
                      const AssetOrigins& origins = kAssetOrigins);

// The body of open_external: "invalid_url", "only_https" or open_in_browser's
// error; success opens the URL.
Result<void, std::string> open_external(const BrowserOpener& opener, std::string_view url_text);

}  // namespace tavrix::shell
