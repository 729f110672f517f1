#pragma once
// JSON-RPC 2.0 as the shim speaks it: reading one line into a message and
// writing response texts. Pure functions; every object the shim writes lists
// its members in sorted key order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tavrix/common/json.hpp"

namespace tavrix::shim {

inline constexpr std::size_t kMaxLineBytes = 1'048'576;

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kServerError = -32000;

struct Request {
  json::Value id;
  std::string method;
  json::Value params;
};

struct Notification {
  std::string method;
  json::Value params;
};

struct Invalid {
  std::string response;  // the complete error response text, no line end
};

using IncomingMessage = std::variant<Request, Notification, Invalid>;

// One line of input (already valid UTF-8), line end included or not.
IncomingMessage parse_message(std::string_view line);

std::string success_response(const json::Value& id, const json::Value& result);
std::string error_response(const json::Value& id, std::int64_t code, std::string_view message,
                           const std::optional<json::Value>& data = std::nullopt);
std::string method_not_found(const json::Value& id, std::string_view method);

// The answer to a line over the length limit.
std::string request_too_large_response();

json::Value initialize_result(const json::Value& params);

// Compact text of a value, objects sorted by key.
std::string to_json_text(const json::Value& v);

}  // namespace tavrix::shim
