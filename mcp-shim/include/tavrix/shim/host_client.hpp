#pragma once
// The shim's client of the session's loopback host: GET /v1/tools (cached
// for the life of the process) and POST /v1/tool-calls under a deadline.
// Plain HTTP/1.1 to 127.0.0.1 only: no redirects, no proxy, and a fresh
// connection for every request, so a call is never sent twice.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/common/result.hpp"
#include "tavrix/runtime/mutex.hpp"
#include "tavrix/runtime/task.hpp"
#include "tavrix/shim/config.hpp"
#include "tavrix/shim/tool_mapping.hpp"

namespace tavrix::shim {

template <class T = void>
using Task = rt::Task<T>;

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};
enum class HttpError { unavailable, timed_out };

// One request on one new connection. Without a deadline it waits as long as
// the host takes.
Task<Result<HttpAnswer, HttpError>> http_exchange(
    std::uint16_t port, bool post, std::string target, const std::string& secret,
    std::string body, std::optional<std::chrono::steady_clock::time_point> deadline);

enum class ListError { host_unavailable };

class HostClient {
 public:
  explicit HostClient(ShimConfig config);

  // The tool list from the cache, else from the host (no time limit).
  Task<Result<std::vector<HostTool>, ListError>> list_tools();
  // One POST of a tool-call body, everything before `deadline`.
  Task<ToolCallOutcome> call_tool(std::string body,
                                  std::chrono::steady_clock::time_point deadline);

  std::chrono::steady_clock::duration call_timeout() const { return config_.call_timeout; }

 private:
  ShimConfig config_;
  // Held across the host request, so one fetch fills the cache for all.
  rt::AsyncLocked<std::optional<std::vector<HostTool>>> tool_cache_;
};

// The MCP answers of the two host methods, as result values or JSON-RPC
// error response texts.
Task<std::string> answer_tools_list(HostClient& client, const json::Value& id);
Task<std::string> answer_tools_call(HostClient& client, const json::Value& id,
                                    const json::Value& params);

}  // namespace tavrix::shim
