/*
 * Builds the application's content security policy from host names fixed at build time, and widens
 * its script rule for single pages. Hashes are spliced into the finished policy text, so the rule
 * must keep the "script-src " form that the splice searches for.
 */
#include "tavrix/shell/csp.hpp"

namespace tavrix::shell {

const CspHosts& build_csp_hosts() noexcept {
  static const CspHosts hosts{TAVRIX_CSP_FONT_STYLES, TAVRIX_CSP_FONT_FILES,     TAVRIX_CSP_SERVICE_API,
                              TAVRIX_CSP_ANALYTICS,   TAVRIX_CSP_OBJECT_STORE_1, TAVRIX_CSP_OBJECT_STORE_2};
  return hosts;
}

std::string content_security_policy(const CspHosts& h) {
  // Our command bridge uses no URL, so default-src and connect-src name no
  // IPC endpoint.
  std::string p;
  auto add = [&p](std::string_view part) { p += part; };
  auto host = [&p](std::string_view prefix, std::string_view name) {
    p += ' ';
    p += prefix;
    p += name;
  };
  add("default-src 'self'");
  add("; script-src 'self' 'wasm-unsafe-eval' blob:");
  add("; worker-src 'self' blob:");
  add("; style-src 'self' 'unsafe-inline'");
  host("https://", h.font_styles);
  add("; font-src 'self' data:");
  host("https://", h.font_files);
  add("; img-src 'self' data: blob: https:");
  add("; media-src 'self' blob: https:");
  add("; frame-src 'self' blob: data:");
  add("; connect-src 'self'");
  host("https://", h.service_api);
  host("wss://", h.service_api);
  host("https://", h.analytics);
  // The "*." form covers subdomains only, not the bare host name.
  host("https://*.", h.object_storage_1);
  host("https://*.", h.object_storage_2);
  add("; object-src 'none'");
  add("; base-uri 'self'");
  return p;
}

std::string page_content_security_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                                         std::span<const std::string_view> inline_hashes) {
  // The trailing space keeps the search from stopping at "script-src-elem".
  constexpr std::string_view kScriptSrc = "script-src ";
  std::string out(policy);
  std::size_t start = out.find(kScriptSrc);
  // Without a script rule the policy is returned unchanged and the hashes are dropped.
  if (start == std::string::npos) return out;
  std::size_t end = out.find(';', start);
  // A last directive has no ";" after it, so it ends with the text.
  if (end == std::string::npos) end = out.size();
  std::string extra;
  for (auto h : script_hashes) (extra += ' ') += h;
  for (auto h : inline_hashes) (extra += ' ') += h;
  // "script-src 'self'; img-src *" with the hash 'sha256-A' becomes "script-src 'self' 'sha256-A';
  // img-src *".
  out.insert(end, extra);
  return out;
}

}  // namespace tavrix::shell
