#pragma once
// The translation between the loopback host's API and MCP tools: reading
// the host's tool list and call answers, checking tools/call params and
// building the MCP results. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavrix/common/json.hpp"
#include "tavrix/common/result.hpp"

namespace tavrix::shim {

inline constexpr std::size_t kMaxArgumentBytes = 262'144;

struct HostTool {
  std::string name;
  std::string description;
  json::Value input_schema;
};

struct ToolCallResponse {
  json::Value result;
  bool is_error = false;
};

enum class MappingError { invalid };

// One element: an object with "name", "description" and "input_schema", or
// an array of exactly those three in that order.
Result<HostTool, MappingError> parse_host_tool(const json::Value& v);
Result<std::vector<HostTool>, MappingError> parse_host_tools(const json::Array& list);
// The body of GET /v1/tools: a bare array or {"tools": [...]}.
Result<std::vector<HostTool>, MappingError> parse_tool_list_body(std::string_view body);
std::vector<HostTool> copy_host_tools(const std::vector<HostTool>& tools);

json::Array mcp_tools_from_host(const std::vector<HostTool>& tools);
json::Value tools_list_result(const std::vector<HostTool>& tools);

struct CallParams {
  std::string name;
  json::Value arguments;  // always an object
};
Result<CallParams, MappingError> parse_call_params(const json::Value& params);

// The 200 body of POST /v1/tool-calls.
Result<ToolCallResponse, MappingError> parse_tool_call_response(std::string_view body);

// The error code carried by a non-200 answer's body, else "host_error".
std::string host_error_code(std::string_view body);

struct ToolCallOutcome {
  struct Response {
    ToolCallResponse response;
  };
  struct Failed {
    std::string code;
  };
  struct TimedOut {};
  std::variant<Response, Failed, TimedOut> v;
};

// Status and body of an answered POST /v1/tool-calls, as an outcome.
ToolCallOutcome outcome_from_answer(unsigned status, std::string_view body);

ToolCallResponse tool_error_result(std::string_view code);
json::Value call_tool_result(const json::Value& result, bool is_error);
json::Value result_from_outcome(const ToolCallOutcome& outcome);

// "c-" and the 32 hex digits of a fresh version-4 UUID.
std::string new_call_id();

// {"arguments":...,"call_id":...,"name":...}; `arguments_text` is the
// arguments' compact JSON text.
std::string tool_call_body(std::string_view arguments_text, std::string_view call_id,
                           std::string_view name);

// The base URL without trailing "/" characters, followed by `path`.
std::string join_url(std::string_view base_url, std::string_view path);

}  // namespace tavrix::shim
