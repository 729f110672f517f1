/*
 * Parses a request head, decides whether the request may go on, and formats the answer, all on
 * text in memory. The caller searches its growing buffer with find_head_end, passes the bytes
 * before the blank line to parse_request_head, and gives the resulting ParsedHead to
 * route_request. Both of these refuse with an HttpRejection that already holds the status and text
 * to send. Header names are lower-cased while parsing, and route_request relies on that when it
 * looks for host and origin.
 */
#include "tavrix/oauth/http.hpp"

#include <charconv>

#include "tavrix/common/unicode.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::oauth {

namespace {

constexpr HttpRejection kBadRequest{400, kRejectedText};
constexpr HttpRejection kTooLarge{413, kRejectedText};
constexpr HttpRejection kNotFound{404, "Not found."};
constexpr HttpRejection kBadMethod{405, "Method not allowed."};
constexpr HttpRejection kForbidden{403, "Forbidden."};

// Narrower than HTTP's own token rule: a header name with an underscore, for example, makes the
// whole head a 400.
bool is_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view buffer) noexcept {
  const auto at = buffer.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept {
  // Only one plus is taken off, so "++5" fails the digit check below and a lone "+" is refused as
  // empty.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Digits alone can still overflow: 18446744073709551616 is one above the 64-bit maximum and
  // gives nullopt, which the head parser answers with 400, not 413.
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return n;
}

Result<ParsedHead, HttpRejection> parse_request_head(std::string_view head) {
  if (!utf8::is_valid(head)) return err(kBadRequest);

  ParsedHead out;
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto pieces = unicode::split_white_space(request_line);
  // A missing version or a blank inside the target changes the number of pieces, so either is
  // refused here.
  if (pieces.size() != 3) return err(kBadRequest);
  if (pieces[2] != "HTTP/1.1" && pieces[2] != "HTTP/1.0") return err(kBadRequest);
  out.method = pieces[0];
  out.target = pieces[1];
  out.version = pieces[2];

  bool has_length = false;
  bool has_transfer_encoding = false;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  // line_end does not change in the loop; it only skips the loop when the head is a request line
  // alone. Otherwise the loop ends at the break after the last header line or at a refusal.
  while (line_end != std::string_view::npos) {
    const auto next = rest.find("\r\n");
    const std::string_view line = rest.substr(0, next);

    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return err(kBadRequest);
    const std::string_view raw_name = line.substr(0, colon);
    std::string name;
    name.reserve(raw_name.size());
    for (char c : raw_name) {
      // This also refuses a blank before the colon, as in "Host : x", and a continuation line that
      // starts with a blank.
      if (!is_name_char(c)) return err(kBadRequest);
      name.push_back(ascii_lower(c));
    }
    std::string value(unicode::trim_white_space(line.substr(colon + 1)));

    if (name == "content-length") {
      // A second Content-Length is refused even when it repeats the same value, so the body has
      // one stated length.
      if (has_length) return err(kBadRequest);
      has_length = true;
      const auto n = parse_content_length(value);
      if (!n) return err(kBadRequest);
      // A length of 16384 passes and 16385 is a 413, decided before any further body bytes are
      // read.
      if (*n > kMaxBodyBytes) return err(kTooLarge);
      out.content_length = *n;
    } else if (name == "transfer-encoding") {
      has_transfer_encoding = true;
    }
    out.headers.emplace_back(std::move(name), std::move(value));

    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 2);
  }
  // Chunked bodies are not spoken here; any framing but Content-Length is refused.
  if (has_transfer_encoding) return err(kBadRequest);
  return out;
}

std::optional<std::string> canonical_host(std::string_view value, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  const std::string localhost = "localhost" + suffix;
  // The port is part of the match: with port 47915, "LOCALHOST:47915" gives "localhost:47915",
  // while "localhost" alone gives nullopt.
  if (ascii_iequal(value, localhost)) return localhost;
  for (std::string form : {"127.0.0.1" + suffix, "[::1]" + suffix})
    if (value == form) return form;
  return std::nullopt;
}

Result<RoutedRequest, HttpRejection> route_request(const ParsedHead& head, std::uint16_t port) {
  const std::string_view target = head.target;
  // Without a "?" find returns npos and the whole target is the path. "/oauth/google?x=1" is the
  // page, but "/oauth/google/" matches neither path and gets 404.
  const std::string_view path = target.substr(0, target.find('?'));
  OauthRoute route;
  if (path == kPagePath) {
    route = OauthRoute::page;
  } else if (path == kTokenPath) {
    route = OauthRoute::token;
  } else {
    return err(kNotFound);
  }
  if (head.method != (route == OauthRoute::page ? "GET" : "POST")) return err(kBadMethod);

  const std::string* host = nullptr;
  std::size_t hosts = 0;
  const std::string* origin = nullptr;
  std::size_t origins = 0;
  for (const auto& [name, value] : head.headers) {
    if (name == "host") {
      ++hosts;
      host = &value;
    } else if (name == "origin") {
      ++origins;
      origin = &value;
    }
  }
  // Exactly one Host header is required, which also guarantees that host is not null when it is
  // read below.
  if (hosts != 1) return err(kForbidden);
  auto canonical = canonical_host(*host, port);
  if (!canonical) return err(kForbidden);

  // A page served to another site must not be able to post a fragment here.
  if (route == OauthRoute::token && origins > 0) {
    if (origins > 1 || *origin != "http://" + *canonical) return err(kForbidden);
  }
  return RoutedRequest{route, std::move(*canonical)};
}

std::string_view reason_phrase(std::uint16_t status) noexcept {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

std::string format_oauth_response(std::uint16_t status, std::string_view content_type,
                                  std::string_view body, const std::vector<HttpHeader>& extra) {
  std::string out;
  out.reserve(160 + body.size());
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason_phrase(status)).append("\r\n");
  out.append("Content-Type: ").append(content_type).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  out.append("Connection: close\r\n");
  // Names and values are written unchanged, so callers must pass them without CR or LF.
  for (const auto& h : extra) out.append(h.name).append(": ").append(h.value).append("\r\n");
  out.append("\r\n");
  out.append(body);
  return out;
}

}  // namespace tavrix::oauth
