#pragma once
// The request check of a session's loopback host, apart from any I/O: the
// secret first (for any path, method or size), then the path, the method and
// the announced body size. The server reads a request's head, asks this
// check, and only then reads a body or calls the relay.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/host/proxy_api.hpp"

namespace tavrix::host {

inline constexpr std::string_view kSessionHeader = "X-Tavrix-Session";
inline constexpr std::string_view kToolsPath = "/v1/tools";
inline constexpr std::string_view kToolCallsPath = "/v1/tool-calls";
inline constexpr std::uint64_t kMaxToolCallBody = 266'240;

// Shared, read-only, by every request of one session's host.
struct ProxyState {
  std::string secret;
  std::shared_ptr<ShimApi> api;
};

// What the check needs of a request's head.
struct RequestHead {
  std::string_view method;  // as sent, e.g. "GET"
  std::string_view target;  // as sent, query string included
  std::vector<std::string_view> session_values;  // every X-Tavrix-Session value
  std::optional<std::uint64_t> content_length;   // absent for chunked or no body
};

struct GuardVerdict {
  enum class Kind { refuse, list_tools, call_tool };
  Kind kind = Kind::refuse;
  std::uint16_t status = 0;  // for refuse
  std::string_view code;     // for refuse
};

// Equal length and equal bytes, in time that depends only on the length.
bool secret_matches(std::string_view given, std::string_view secret) noexcept;

GuardVerdict guard_request(const ProxyState& state, const RequestHead& head);

// The status written for a relay's pair: itself between 100 and 999, else 500.
unsigned response_status(std::uint16_t status) noexcept;

}  // namespace tavrix::host
