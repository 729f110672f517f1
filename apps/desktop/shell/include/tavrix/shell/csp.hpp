#pragma once
// The content security policy of every HTML page: eleven directives in a
// fixed order. script-src of a page also lists the hash of every script file
// of the bundle and of each inline script of that page; style-src is never
// extended.

#include <span>
#include <string>
#include <string_view>

namespace tavrix::shell {

// Hosts of the deployment, fixed at build time.
struct CspHosts {
  std::string_view font_styles;   // web-font style sheets, e.g. "fonts.googleapis.com"
  std::string_view font_files;    // web-font files
  std::string_view service_api;   // https and wss
  std::string_view analytics;
  std::string_view object_storage_1;  // any subdomain of it
  std::string_view object_storage_2;
};

// The hosts this build was configured with.
const CspHosts& build_csp_hosts() noexcept;

// The policy as configured, before any page's hashes.
std::string content_security_policy(const CspHosts& hosts);

// The policy of one page: script-src extended with `script_hashes` and then
// `inline_hashes` (each "'sha256-…'").
std::string page_content_security_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                                         std::span<const std::string_view> inline_hashes);

}  // namespace tavrix::shell
