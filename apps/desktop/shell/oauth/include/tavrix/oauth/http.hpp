#pragma once
// The small piece of HTTP/1.1 that the sign-in listener speaks: the head
// parser, the request checks and the answer's bytes. Pure functions; the
// socket side lives in listener.cpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrix/common/result.hpp"

namespace tavrix::oauth {

inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kHeadReadBytes = 1024;
inline constexpr std::size_t kMaxBodyBytes = 16384;
inline constexpr std::size_t kBodyReadBytes = 4096;

inline constexpr std::string_view kRejectedText = "Request rejected.";
inline constexpr std::string_view kPagePath = "/oauth/google";
inline constexpr std::string_view kTokenPath = "/oauth/google/token";

// An answer that ends the request: its status and short text.
struct HttpRejection {
  std::uint16_t status;
  std::string_view text;

  friend bool operator==(const HttpRejection&, const HttpRejection&) = default;
};

struct ParsedHead {
  std::string method;
  std::string target;
  std::string version;
  // Lower-cased names, trimmed values, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t content_length = 0;
};

// Offset of the first CR LF CR LF, if any.
std::optional<std::size_t> find_head_end(std::string_view buffer) noexcept;

// The head without its CR LF CR LF: UTF-8, request line, header lines,
// Content-Length and Transfer-Encoding. Every refusal is "Request rejected."
// with 400 or 413.
Result<ParsedHead, HttpRejection> parse_request_head(std::string_view head);

// "+12" is 12; digits only after an optional "+", within 64 bits.
std::optional<std::uint64_t> parse_content_length(std::string_view value) noexcept;

enum class OauthRoute { page, token };

struct RoutedRequest {
  OauthRoute route;
  std::string canonical_host;  // "localhost:P", "127.0.0.1:P" or "[::1]:P"
};

// Path, method, Host and (for the token endpoint) Origin, in this order.
Result<RoutedRequest, HttpRejection> route_request(const ParsedHead& head, std::uint16_t port);

// "localhost:P" in any ASCII case, "127.0.0.1:P" or "[::1]:P" exactly; the
// canonical form spells localhost in lower case.
std::optional<std::string> canonical_host(std::string_view value, std::uint16_t port);

std::string_view reason_phrase(std::uint16_t status) noexcept;

struct HttpHeader {
  std::string_view name;
  std::string_view value;
};

// Status line, Content-Type, Content-Length, Connection: close, the extra
// headers in order, a blank line, the body.
std::string format_oauth_response(std::uint16_t status, std::string_view content_type,
                                  std::string_view body, const std::vector<HttpHeader>& extra = {});

}  // namespace tavrix::oauth
