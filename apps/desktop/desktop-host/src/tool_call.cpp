/*
 * Reads a tool call's JSON body into a ShimCall and builds error replies; every malformed body
 * gives the same ShimCallError::invalid.
 */
#include "tavrix/host/tool_call.hpp"

namespace tavrix::host {

namespace {

bool is_string(const json::Value* v) { return v && v->is_string(); }

}  // namespace

Result<ShimCall, ShimCallError> parse_shim_call(std::string_view body) {
  auto doc = json::read_strict(body);
  if (!doc) return err(ShimCallError::invalid);
  const json::Value* call_id = nullptr;
  const json::Value* name = nullptr;
  const json::Value* arguments = nullptr;
  if (const auto* obj = doc->if_object()) {
    // The strict reader refused duplicates, so three members of these
    // names are these three exactly.
    if (obj->size() != 3) return err(ShimCallError::invalid);
    call_id = obj->if_contains("call_id");
    name = obj->if_contains("name");
    arguments = obj->if_contains("arguments");
  } else if (const auto* arr = doc->if_array()) {
    if (arr->size() != 3) return err(ShimCallError::invalid);
    // The array form goes by position: ["c1","read",{}] gives call_id "c1", name "read" and an
    // empty object as arguments.
    call_id = &(*arr)[0];
    name = &(*arr)[1];
    arguments = &(*arr)[2];
  } else {
    return err(ShimCallError::invalid);
  }
  // An object with three members but a wrong key leaves a null pointer, refused here. Arguments
  // need only be present, so a JSON null passes.
  if (!is_string(call_id) || !is_string(name) || !arguments) return err(ShimCallError::invalid);
  return ShimCall{std::string(call_id->get_string()), std::string(name->get_string()), *arguments};
}

ToolReply tool_error_reply(std::string_view code) { return ToolReply{error_body(code), false}; }

}  // namespace tavrix::host
