/*
 * Translates between the host's JSON and the tool messages sent to the client. Tool lists and call
 * answers from the host are parsed strictly into structs, then rebuilt as result values. A call
 * runs from parse_call_params through tool_call_body to outcome_from_answer and
 * result_from_outcome. Failures of the host end up as ordinary tool results with the error flag
 * set, so the client gets a code in the same shape as a normal answer.
 */
#include "tavrix/shim/tool_mapping.hpp"

#include "tavrix/common/uuid.hpp"

namespace tavrix::shim {

namespace {

const json::Value* member(const json::Object& obj, std::string_view key) { return obj.if_contains(key); }

}  // namespace

// Accepts an object with named members or an array of exactly three values in the order name,
// description, schema. The schema may be any JSON value here; only the two texts are checked for
// type.
Result<HostTool, MappingError> parse_host_tool(const json::Value& v) {
  const json::Value* name = nullptr;
  const json::Value* description = nullptr;
  const json::Value* schema = nullptr;
  if (const json::Object* obj = v.if_object()) {
    name = member(*obj, "name");
    description = member(*obj, "description");
    schema = member(*obj, "input_schema");
  } else if (const json::Array* arr = v.if_array(); arr && arr->size() == 3) {
    name = &(*arr)[0];
    description = &(*arr)[1];
    schema = &(*arr)[2];
  }
  if (!name || !description || !schema || !name->is_string() || !description->is_string()) {
    return err(MappingError::invalid);
  }
  return HostTool{std::string(name->get_string()), std::string(description->get_string()), *schema};
}

// One bad entry rejects the whole list, so callers never get a partial set of tools.
Result<std::vector<HostTool>, MappingError> parse_host_tools(const json::Array& list) {
  std::vector<HostTool> tools;
  tools.reserve(list.size());
  for (const json::Value& v : list) {
    auto tool = parse_host_tool(v);
    if (!tool) return err(MappingError::invalid);
    tools.push_back(std::move(*tool));
  }
  return tools;
}

// The body may be the bare array or an object that holds it under "tools".
Result<std::vector<HostTool>, MappingError> parse_tool_list_body(std::string_view body) {
  auto parsed = json::read_strict(body);
  if (!parsed) return err(MappingError::invalid);
  if (const json::Array* arr = parsed->if_array()) return parse_host_tools(*arr);
  if (const json::Object* obj = parsed->if_object()) {
    if (const json::Value* tools = obj->if_contains("tools"); tools && tools->is_array()) {
      return parse_host_tools(tools->get_array());
    }
  }
  return err(MappingError::invalid);
}

std::vector<HostTool> copy_host_tools(const std::vector<HostTool>& tools) { return tools; }

json::Array mcp_tools_from_host(const std::vector<HostTool>& tools) {
  json::Array out;
  out.reserve(tools.size());
  for (const HostTool& t : tools) {
    json::Object tool;
    tool["_meta"] = json::Object{{"anthropic/alwaysLoad", true}};
    tool["description"] = t.description;
    tool["inputSchema"] = t.input_schema;
    tool["name"] = t.name;
    out.emplace_back(std::move(tool));
  }
  return out;
}

json::Value tools_list_result(const std::vector<HostTool>& tools) {
  return json::Object{{"tools", mcp_tools_from_host(tools)}};
}

Result<CallParams, MappingError> parse_call_params(const json::Value& params) {
  const json::Object* obj = params.if_object();
  if (obj == nullptr) return err(MappingError::invalid);
  const json::Value* name = obj->if_contains("name");
  if (name == nullptr || !name->is_string() || name->get_string().empty()) return err(MappingError::invalid);
  CallParams out;
  out.name = std::string(name->get_string());
  const json::Value* args = obj->if_contains("arguments");
  // Missing and null arguments both become an empty object, so later code can rely on an object. A
  // string, number or array is refused.
  if (args == nullptr || args->is_null()) {
    out.arguments = json::Object{};
  } else if (args->is_object()) {
    out.arguments = *args;
  } else {
    return err(MappingError::invalid);
  }
  return out;
}

Result<ToolCallResponse, MappingError> parse_tool_call_response(std::string_view body) {
  auto parsed = json::read_strict(body);
  if (!parsed) return err(MappingError::invalid);
  const json::Value* result = nullptr;
  const json::Value* is_error = nullptr;
  if (const json::Object* obj = parsed->if_object()) {
    result = obj->if_contains("result");
    is_error = obj->if_contains("is_error");
  } else if (const json::Array* arr = parsed->if_array(); arr && arr->size() == 2) {
    result = &(*arr)[0];
    is_error = &(*arr)[1];
  }
  if (!result || !is_error || !is_error->is_bool()) return err(MappingError::invalid);
  // result points into parsed, so its value has to go into the returned struct before parsed is
  // destroyed.
  return ToolCallResponse{*result, is_error->get_bool()};
}

// Never fails: a body that is not JSON, or has no string at error.code, gives "host_error".
std::string host_error_code(std::string_view body) {
  auto parsed = json::read_strict(body);
  if (parsed) {
    if (const json::Object* obj = parsed->if_object()) {
      if (const json::Value* e = obj->if_contains("error"); e && e->is_object()) {
        if (const json::Value* code = e->get_object().if_contains("code"); code && code->is_string()) {
          return std::string(code->get_string());
        }
      }
    }
  }
  return "host_error";
}

// A 200 whose body cannot be parsed counts as host_unavailable. Other statuses, 204 included, are
// failures whose code comes from the body.
ToolCallOutcome outcome_from_answer(unsigned status, std::string_view body) {
  if (status == 200) {
    auto response = parse_tool_call_response(body);
    if (!response) return {ToolCallOutcome::Failed{"host_unavailable"}};
    return {ToolCallOutcome::Response{std::move(*response)}};
  }
  return {ToolCallOutcome::Failed{host_error_code(body)}};
}

ToolCallResponse tool_error_result(std::string_view code) {
  return ToolCallResponse{json::Object{{"error", json::Object{{"code", code}}}}, true};
}

// The result is written as JSON text inside a single text block, whatever its type, rather than
// passed on as structured data.
json::Value call_tool_result(const json::Value& result, bool is_error) {
  json::Object content;
  content["text"] = json::write_sorted(result);
  content["type"] = "text";
  json::Object out;
  out["content"] = json::Array{std::move(content)};
  out["isError"] = is_error;
  return out;
}

json::Value result_from_outcome(const ToolCallOutcome& outcome) {
  if (auto* r = std::get_if<ToolCallOutcome::Response>(&outcome.v)) {
    return call_tool_result(r->response.result, r->response.is_error);
  }
  // This default covers the outcome that is neither Response nor Failed. The view may borrow
  // f->code because outcome outlives its use here.
  std::string_view code = "tool_timeout";
  if (auto* f = std::get_if<ToolCallOutcome::Failed>(&outcome.v)) code = f->code;
  ToolCallResponse e = tool_error_result(code);
  return call_tool_result(e.result, e.is_error);
}

std::string new_call_id() {
  static constexpr char kHex[] = "0123456789abcdef";
  Uuid id = new_uuid_v4();
  std::string out = "c-";
  // Two characters for "c-" plus two hex digits for each of 16 bytes make 34. The byte 0xa5
  // becomes "a5".
  out.reserve(34);
  for (std::uint8_t b : id.bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

std::string tool_call_body(std::string_view arguments_text, std::string_view call_id,
                           std::string_view name) {
  std::string out;
  json::Writer w(out);
  // arguments_text is inserted as it stands, so it must already be one complete JSON value;
  // otherwise the whole body is broken.
  w.begin_object().key("arguments").raw(arguments_text).member("call_id", call_id).member("name", name).end_object();
  return out;
}

// Strips trailing slashes from the base only: "base//" and "/x" give "base/x", while "base" and
// "x" give "basex". The path must bring its own slash.
std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  out.append(path);
  return out;
}

}  // namespace tavrix::shim
