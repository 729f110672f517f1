/*
 * Decides by exact scheme and host whether the webview may load an address; an empty http_host
 * switches the http and https case off.
 */
#include "tavrix/shell/navigation_rules.hpp"

namespace tavrix::shell {

bool navigation_allowed(std::string_view scheme, std::string_view host, const AssetOrigins& o) noexcept {
  if (scheme == o.custom_scheme && host == o.custom_host) return true;
  if ((scheme == "http" || scheme == "https") && !o.http_host.empty() && host == o.http_host) return true;
  return scheme == "about" || scheme == "blob" || scheme == "data";
}

}  // namespace tavrix::shell
