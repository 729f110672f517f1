#pragma once
// The interface through which a session's loopback host reaches the tool
// logic behind it (the session's relay).

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrix/common/json.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::host {

// A status and the JSON value that becomes the response body.
struct ShimReply {
  std::uint16_t status = 200;
  json::Value body;
};

// {"error":{"code":<code>}}: the error body of the loopback API.
json::Value error_body(std::string_view code);
// (status, error body of `code`).
ShimReply error_reply(std::uint16_t status, std::string_view code);

class ShimApi {
 public:
  virtual ~ShimApi() = default;
  virtual rt::Task<ShimReply> list_tools() = 0;
  // `body` is the request body, owned by the call.
  virtual rt::Task<ShimReply> call_tool(std::string body) = 0;
};

}  // namespace tavrix::host
