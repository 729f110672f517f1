#pragma once
// What passes between a session's relay and the shell for one tool call of
// the agent: the shim's request body, the call handed to the page, the
// page's reply, and the sink interface that carries one to the other.

#include <string>
#include <string_view>

#include "tavrix/common/json.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/proxy_api.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::host {

template <class T = void>
using Task = rt::Task<T>;

// The body of POST /v1/tool-calls: exactly these three members, all required
// (an array of exactly three elements in this order is the same record).
struct ShimCall {
  std::string call_id;
  std::string name;
  json::Value arguments;
};

enum class ShimCallError { invalid };

// Strict JSON (127 levels at most, nothing but white space after it, no
// member twice), then the record's rules.
Result<ShimCall, ShimCallError> parse_shim_call(std::string_view body);

struct ToolCallRequest {
  Uuid session_id;
  Uuid turn_id;
  std::string call_id;
  std::string name;
  json::Value arguments;
};

struct ToolReply {
  json::Value result;
  bool ok = false;
};

// Hands one call to the web application and gives its reply. It never fails
// as such: a failure is a reply with `ok` false. Abandoning the returned task
// (cancelling it) must leave nothing behind.
class ToolCallSink {
 public:
  virtual ~ToolCallSink() = default;
  virtual Task<ToolReply> forward_call(ToolCallRequest request) = 0;
};

// The reply {result: error body of `code`, ok: false}.
ToolReply tool_error_reply(std::string_view code);

}  // namespace tavrix::host
