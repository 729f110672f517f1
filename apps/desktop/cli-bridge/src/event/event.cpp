/*
 * Turns a BridgeEvent into JSON text of the shape {"type": tag, "data": payload}. to_json lends a
 * string to a writer, write_event lays down the envelope, and std::visit picks both the tag and
 * the write_data overload from the type the variant holds. Tag and payload are chosen separately,
 * so a change to one event type has to keep the two in step.
 */
#include "tavrix/bridge/event.hpp"

#include <type_traits>

#include "tavrix/common/json.hpp"

namespace tavrix::bridge {

std::string_view to_text(TextKind k) noexcept { return k == TextKind::Final ? "final" : "delta"; }

namespace {

// The choice is made at compile time by exact type. The last branch takes whatever is not listed,
// so a new event type without a branch of its own would go out as "other" without a compile error.
template <class T>
constexpr std::string_view tag_of() {
  if constexpr (std::is_same_v<T, event::Session>) return "session";
  else if constexpr (std::is_same_v<T, event::Init>) return "init";
  else if constexpr (std::is_same_v<T, event::Text>) return "text";
  else if constexpr (std::is_same_v<T, event::Thinking>) return "thinking";
  else if constexpr (std::is_same_v<T, event::ToolUse>) return "tool_use";
  else if constexpr (std::is_same_v<T, event::ToolResult>) return "tool_result";
  else if constexpr (std::is_same_v<T, event::Usage>) return "usage";
  else if constexpr (std::is_same_v<T, event::PermissionRequest>) return "permission_request";
  else if constexpr (std::is_same_v<T, event::TurnDone>) return "turn_done";
  else return "other";
}

// Each overload must write exactly one JSON value, since write_event has already written the
// "data" key. Session, Thinking and Other give a bare string, the remaining types an object.
void write_data(json::Writer& w, const event::Session& e) { w.string(e.id); }

void write_data(json::Writer& w, const event::Init& e) {
  w.begin_object();
  w.member("model", e.model);
  w.key("tools").begin_array();
  for (const auto& t : e.tools) w.string(t);
  w.end_array();
  w.key("mcp_servers").begin_array();
  for (const auto& s : e.mcp_servers) {
    w.begin_object().member("name", s.name).member("status", s.status).end_object();
  }
  w.end_array();
  w.member("auth_source", e.auth_source);
  w.end_object();
}

void write_data(json::Writer& w, const event::Text& e) {
  w.begin_object().member("text", e.text).member("kind", to_text(e.kind)).end_object();
}

void write_data(json::Writer& w, const event::Thinking& e) { w.string(e.text); }

void write_data(json::Writer& w, const event::ToolUse& e) {
  w.begin_object()
      .member("id", e.id)
      .member("server", e.server)
      .member("name", e.name)
      .member("input", e.input)
      .end_object();
}

void write_data(json::Writer& w, const event::ToolResult& e) {
  w.begin_object()
      .member("id", e.id)
      .member("output", e.output)
      .member("is_error", e.is_error)
      .end_object();
}

void write_data(json::Writer& w, const event::Usage& e) {
  w.begin_object()
      .member("input", e.input)
      .member("cache_read", e.cache_read)
      .member("cache_creation", e.cache_creation)
      .member("output", e.output)
      .member("reasoning", e.reasoning)
      .end_object();
}

void write_data(json::Writer& w, const event::PermissionRequest& e) {
  w.begin_object()
      .member("request_id", e.request_id)
      .member("tool", e.tool)
      .member("input", e.input)
      .end_object();
}

void write_data(json::Writer& w, const event::TurnDone& e) {
  w.begin_object().member("error", e.error).end_object();
}

void write_data(json::Writer& w, const event::Other& e) { w.string(e.text); }

}  // namespace

std::string_view event_tag(const BridgeEvent& e) noexcept {
  // Inside the lambda decltype(v) is a const reference; without decay_t no is_same test in tag_of
  // would match and each event would be tagged "other".
  return std::visit([](const auto& v) { return tag_of<std::decay_t<decltype(v)>>(); }, e);
}

// For a Text "hi" of kind Final this gives, spacing aside,
// {"type":"text","data":{"text":"hi","kind":"final"}}.
void write_event(json::Writer& w, const BridgeEvent& e) {
  w.begin_object().member("type", event_tag(e)).key("data");
  std::visit([&w](const auto& v) { write_data(w, v); }, e);
  w.end_object();
}

std::string to_json(const BridgeEvent& e) {
  std::string out;
  json::Writer w(out);
  write_event(w, e);
  return out;
}

}  // namespace tavrix::bridge
