/*
 * Judges a request by its head alone, before any body is read. The secret comes first, then path,
 * method and announced size, and the first failed check decides the status, so a caller without
 * the secret can't tell which paths exist.
 */
#include "tavrix/host/proxy_guard.hpp"

namespace tavrix::host {

bool secret_matches(std::string_view given, std::string_view secret) noexcept {
  if (given.size() != secret.size()) return false;
  // Every byte is looked at, whatever differs first; volatile keeps the
  // compiler from ending the loop early.
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < secret.size(); ++i)
    acc = acc | static_cast<unsigned char>(given[i] ^ secret[i]);
  return acc == 0;
}

namespace {

GuardVerdict refuse(std::uint16_t status, std::string_view code) {
  return GuardVerdict{GuardVerdict::Kind::refuse, status, code};
}

}  // namespace

GuardVerdict guard_request(const ProxyState& state, const RequestHead& head) {
  // A missing or repeated header is a 401 too; the count is tested first because front() needs a
  // value.
  if (head.session_values.size() != 1 || !secret_matches(head.session_values.front(), state.secret))
    return refuse(401, "unauthorized");

  std::string_view path = head.target;
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  const bool tools = path == kToolsPath;
  if (!tools && path != kToolCallsPath) return refuse(404, "not_found");

  if (tools) {
    if (head.method != "GET") return refuse(405, "method_not_allowed");
    return GuardVerdict{GuardVerdict::Kind::list_tools};
  }
  if (head.method != "POST") return refuse(405, "method_not_allowed");
  // Without an announced length the request passes here, and the server's body limit applies while
  // reading.
  if (head.content_length && *head.content_length > kMaxToolCallBody) return refuse(413, "payload_too_large");
  return GuardVerdict{GuardVerdict::Kind::call_tool};
}

// Beast throws on a status above 999, so 1000 becomes 500, as does 42.
unsigned response_status(std::uint16_t status) noexcept {
  return status >= 100 && status <= 999 ? status : 500;
}

}  // namespace tavrix::host
