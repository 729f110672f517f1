/*
 * Maps one line of Codex JSON output to bridge events. parse_codex_line picks a mapper by the
 * line's type, and item lines are mapped again by the item's type and phase. CodexParserState
 * lives across lines: it pairs the start and completion of a tool call that carries no id, and
 * keeps a call from being announced twice. start_codex_turn clears it for each new process, so
 * generated ids are unique only within one run.
 */
#include "tavrix/bridge/codex_parser.hpp"

#include <algorithm>

#include "line_reading.hpp"

namespace tavrix::bridge {

using detail::count_of;
using detail::member;
using detail::text_of;
using detail::text_or_empty;

namespace {

enum class Phase { Started, Completed };

// With no message the text is "error: error".
std::string error_text(std::optional<std::string_view> message) {
  std::string text = "error: ";
  text.append(message ? *message : std::string_view("error"));
  return text;
}

// The first queued pair of the same item type, exact comparison.
auto match_pending_id(CodexParserState& st, std::string_view type) {
  // Starts are appended at the back, so the first match is the oldest open call of that type.
  // Gives end() when there is none.
  return std::find_if(st.pending_tool_ids.begin(), st.pending_tool_ids.end(),
                      [type](const auto& p) { return p.second == type; });
}

// The item's own non-empty id wins. Without ids, two web_search starts get "call-1" and "call-2";
// the first completion then takes "call-1" and the second "call-2". A third completion finds
// nothing pending and gets "call-3".
std::string codex_tool_id(CodexParserState& st, const json::Value& item, std::string_view type,
                          Phase phase) {
  if (auto id = text_of(item, "id"); id && !id->empty()) return std::string(*id);
  if (phase == Phase::Completed) {
    if (auto it = match_pending_id(st, type); it != st.pending_tool_ids.end()) {
      std::string id = std::move(it->first);
      st.pending_tool_ids.erase(it);
      return id;
    }
  }
  ++st.tool_id_counter;
  std::string id = "call-" + std::to_string(st.tool_id_counter);
  // Only a start waits for a partner. Queuing a completion's id would hand it to a later
  // completion, whose ToolUse would then be dropped as already seen.
  if (phase == Phase::Started) st.pending_tool_ids.emplace_back(id, std::string(type));
  return id;
}

// The one member a built-in tool's arguments are taken from.
std::string_view builtin_input_key(std::string_view type) {
  if (type == "web_search") return "query";
  if (type == "file_change") return "changes";
  return "command";  // command_execution
}

void map_builtin_tool(BridgeEvents& out, CodexParserState& st, const json::Value& item,
                      std::string_view type, Phase phase) {
  // Must run on the completed line too, even when nothing is emitted, because it removes the
  // pending id.
  std::string id = codex_tool_id(st, item, type, phase);
  // Whichever line comes first announces the call; the other gives nothing, as built-in tools get
  // no ToolResult here.
  if (!st.seen_tool_ids.insert(id).second) return;
  const std::string_view key = builtin_input_key(type);
  std::string input;
  // An item with "query":"cats" gives {"query":"cats"}. A null member is kept as null; only an
  // absent one gives the empty object.
  if (const json::Value* arg = member(item, key)) {
    input.push_back('{');
    json::append_string(input, key);
    input.push_back(':');
    json::write_sorted(*arg, input);
    input.push_back('}');
  } else {
    input = "{}";
  }
  out.emplace_back(event::ToolUse{std::move(id), std::nullopt, std::string(type), std::move(input)});
}

// Output text and error flag of a completed MCP tool call.
event::ToolResult mcp_result(std::string id, const json::Value& item) {
  event::ToolResult r;
  r.id = std::move(id);
  bool flag = false;
  const json::Value* m = nullptr;
  const json::Value* result = member(item, "result");
  if (result != nullptr && result->is_object()) {
    const json::Object& ro = result->get_object();
    // "Err" wins over "Ok". Its text is kept as it is, any other value as compact JSON.
    if (const json::Value* e = ro.if_contains("Err")) {
      r.output = e->is_string() ? std::string(e->get_string()) : detail::compact(*e);
      flag = true;
    } else {
      const json::Value* ok = ro.if_contains("Ok");
      // Without "Ok" the result is itself the body, so {"Ok":{"content":[]}} and {"content":[]}
      // read alike.
      m = ok != nullptr ? ok : result;
    }
  } else if (result != nullptr) {
    m = result;
  }
  // Still null after "Err" or without a result, and the output set so far then stands.
  if (m != nullptr) {
    const json::Value* content = member(*m, "content");
    if (content != nullptr && content->is_array()) {
      r.output = detail::join_text_blocks(content->get_array());
    } else if (m->is_string()) {
      r.output = m->get_string();
    }
  }
  const json::Value* e = member(item, "error");
  // An explicit null means no error, the same as an absent member.
  if (e != nullptr && e->is_null()) e = nullptr;
  const auto status = text_of(item, "status");
  const bool failed = status && *status == "failed";
  if (e != nullptr) {
    r.is_error = true;
    // The error's message replaces output taken from the result; without a message that output
    // stays.
    if (auto message = text_of(*e, "message")) r.output = *message;
  } else if (failed) {
    r.is_error = true;
  } else {
    bool reported = false;  // the tool's own isError, plain or inside "Ok"
    if (result != nullptr && result->is_object()) {
      reported = detail::flag_of(*result, "isError");
      if (const json::Value* ok = member(*result, "Ok")) reported = reported || detail::flag_of(*ok, "isError");
    }
    r.is_error = reported || flag;
  }
  return r;
}

void map_mcp_tool_call(BridgeEvents& out, CodexParserState& st, const json::Value& item,
                       Phase phase) {
  std::string id = codex_tool_id(st, item, "mcp_tool_call", phase);
  // The set keeps its own copy of the id, which is needed again for the result below. A completion
  // with no earlier start emits both ToolUse and ToolResult under one id.
  if (st.seen_tool_ids.insert(id).second) {
    event::ToolUse use;
    use.id = id;
    if (auto server = text_of(item, "server")) use.server = std::string(*server);
    use.name = text_or_empty(item, "tool");
    const json::Value* args = member(item, "arguments");
    // Absent arguments become "{}", while an explicit null is written as "null".
    use.input = args == nullptr ? std::string("{}") : detail::compact(*args);
    out.emplace_back(std::move(use));
  }
  if (phase == Phase::Started) return;
  out.emplace_back(mcp_result(std::move(id), item));
}

void map_codex_item(BridgeEvents& out, CodexParserState& st, const json::Object& line,
                    Phase phase) {
  const json::Value* item = member(line, "item");
  if (item == nullptr) {
    out.emplace_back(event::Other{"unknown_item:"});
    return;
  }
  const std::string_view type = text_or_empty(*item, "type");
  if (type == "error") {
    out.emplace_back(event::Other{error_text(text_of(*item, "message"))});
  } else if (type == "agent_message" && phase == Phase::Completed) {
    // An empty text is passed on here, unlike empty reasoning below.
    if (auto t = text_of(*item, "text")) out.emplace_back(event::Text{std::string(*t), TextKind::Final});
  } else if (type == "reasoning" && phase == Phase::Completed) {
    auto t = text_of(*item, "text");
    if (t && !t->empty()) out.emplace_back(event::Thinking{std::string(*t)});
  } else if (type == "mcp_tool_call") {
    map_mcp_tool_call(out, st, *item, phase);
  } else if (type == "web_search" || type == "file_change" || type == "command_execution") {
    map_builtin_tool(out, st, *item, type, phase);
  } else {
    // Started agent_message and reasoning items also land here, since their branches ask for
    // Completed; the first gives "unknown_item:agent_message".
    std::string text = "unknown_item:";
    text.append(type);
    out.emplace_back(event::Other{std::move(text)});
  }
}

void map_codex_usage(BridgeEvents& out, const json::Object& line) {
  if (const json::Value* usage = member(line, "usage")) {
    out.emplace_back(event::Usage{count_of(*usage, "input_tokens"),
                                  count_of(*usage, "cached_input_tokens"),
                                  count_of(*usage, "cache_write_input_tokens"),
                                  count_of(*usage, "output_tokens"),
                                  count_of(*usage, "reasoning_output_tokens")});
  }
  // Comes after Usage because poll_turn ends the turn at TurnDone, and anything queued behind it
  // is discarded. Having no error marks success, on which accept_codex_line adopts the pending
  // thread id.
  out.emplace_back(event::TurnDone{});
}

}  // namespace

// A line type not listed here gives no events and leaves the state untouched.
BridgeEvents parse_codex_line(CodexParserState& state, std::string_view line) {
  return detail::map_typed_line(line, [&state](BridgeEvents& out, const json::Object& obj, std::string_view type) {
    if (type == "thread.started") {
      if (auto id = text_of(obj, "thread_id")) out.emplace_back(event::Session{std::string(*id)});
    } else if (type == "item.started") {
      map_codex_item(out, state, obj, Phase::Started);
    } else if (type == "item.completed") {
      map_codex_item(out, state, obj, Phase::Completed);
    } else if (type == "turn.completed") {
      map_codex_usage(out, obj);
    } else if (type == "turn.failed") {
      const json::Value* error = member(obj, "error");
      auto message = error == nullptr ? std::nullopt : text_of(*error, "message");
      // A failed turn carries a text even when the message is absent or empty, so that it is not
      // taken for a success.
      out.emplace_back(event::TurnDone{
          std::string(message && !message->empty() ? *message : std::string_view("error"))});
    } else if (type == "error") {
      // Does not end the turn; that is left to turn.completed, turn.failed or the end of the
      // output.
      out.emplace_back(event::Other{error_text(text_of(obj, "message"))});
    }
  });
}

}  // namespace tavrix::bridge
