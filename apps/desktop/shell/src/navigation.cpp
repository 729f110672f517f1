/*
 * Splits addresses between the webview and the user's browser. A navigation the rules refuse is
 * offered to the browser and still refused in the webview, while open_external goes to the browser
 * directly; in both cases only https gets as far as the opener.
 */
#include "tavrix/shell/navigation.hpp"

namespace tavrix::shell {

Result<void, std::string> open_in_browser(const BrowserOpener& opener, const url::Url& url) {
  if (url.scheme() != "https") return err(std::string("only_https"));
  auto opened = opener(std::string(url.href()));
  if (!opened) return err("open_failed: " + opened.error());
  return {};
}

bool guard_navigation(const BrowserOpener& opener, const url::Url& url, const AssetOrigins& origins) {
  if (navigation_allowed(url.scheme(), url.hostname(), origins)) return true;
  (void)open_in_browser(opener, url);  // its outcome does not change the refusal
  return false;
}

bool guard_navigation(const BrowserOpener& opener, std::string_view uri, const AssetOrigins& origins) {
  auto parsed = url::parse(uri);
  // Text that does not parse is refused without reaching the opener.
  if (!parsed) return false;
  return guard_navigation(opener, *parsed, origins);
}

Result<void, std::string> open_external(const BrowserOpener& opener, std::string_view url_text) {
  auto parsed = url::parse(url_text);
  if (!parsed) return err(std::string("invalid_url"));
  if (parsed->scheme() != "https") return err(std::string("only_https"));
  return open_in_browser(opener, *parsed);
}

}  // namespace tavrix::shell
