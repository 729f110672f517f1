/*
 * Turns one line of the CLI's JSON output into zero or more bridge events. parse_claude_line picks
 * a mapper by the line's type, and the mappers append to one shared list in the order the items
 * appear, which is the order CliSession admits them. Nothing is remembered between lines. Missing
 * fields lead to a skipped event or a default value, not to a failure of the line.
 */
#include "tavrix/bridge/claude_parser.hpp"

#include "line_reading.hpp"

namespace tavrix::bridge {

using detail::count_of;
using detail::flag_of;
using detail::member;
using detail::text_of;
using detail::text_or_empty;

// "mcp__files__read__all" gives server "files" and name "read__all": the split is at the first
// "__" after the prefix, so a tool name may contain the separator but a server name may not.
// "mcp__files" has no second separator and is returned whole, without a server.
ClaudeToolName split_claude_tool_name(std::string_view full) {
  constexpr std::string_view prefix = "mcp__";
  if (full.size() >= prefix.size() && full.substr(0, prefix.size()) == prefix) {
    const std::string_view rest = full.substr(prefix.size());
    const auto sep = rest.find("__");
    if (sep != std::string_view::npos) {
      return {std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 2))};
    }
  }
  return {std::nullopt, std::string(full)};
}

namespace {

// The call's arguments as compact sorted JSON; "{}" when the block has none.
std::string tool_input(const json::Value& block) {
  const json::Value* input = member(block, "input");
  return input == nullptr ? std::string("{}") : detail::compact(*input);
}

void map_claude_tool_use(BridgeEvents& out, const json::Value& block,
                         std::optional<std::string> server, std::string name) {
  out.emplace_back(event::ToolUse{std::string(text_or_empty(block, "id")), std::move(server),
                                  std::move(name), tool_input(block)});
}

void map_claude_block(BridgeEvents& out, const json::Value& block) {
  const auto type = text_of(block, "type");
  if (!type) return;  // a block without a type is skipped silently
  if (*type == "text") {
    // Empty text is passed on here, while empty thinking is dropped below.
    if (auto t = text_of(block, "text")) out.emplace_back(event::Text{std::string(*t), TextKind::Final});
  } else if (*type == "tool_use") {
    auto split = split_claude_tool_name(text_or_empty(block, "name"));
    map_claude_tool_use(out, block, std::move(split.server), std::move(split.name));
  } else if (*type == "mcp_tool_use" || *type == "server_tool_use") {
    // The name is not split for these types, so a "mcp__" prefix would stay in it and no server is
    // reported.
    map_claude_tool_use(out, block, std::nullopt, std::string(text_or_empty(block, "name")));
  } else if (*type == "thinking") {
    auto t = text_of(block, "thinking");
    if (t && !t->empty()) out.emplace_back(event::Thinking{std::string(*t)});
  } else if (*type == "redacted_thinking") {
    // nothing to show
  } else {
    // An unfamiliar block stays visible downstream: type "foo" gives
    // "unknown_item:assistant_block:foo".
    std::string text = "unknown_item:assistant_block:";
    text.append(*type);
    out.emplace_back(event::Other{std::move(text)});
  }
}

void map_claude_system(BridgeEvents& out, const json::Object& line) {
  const auto subtype = text_of(line, "subtype");
  if (subtype && *subtype == "init") {
    // Goes out ahead of Init. CliSession takes its resume id from this event; without a
    // session_id, Init is still sent.
    if (auto id = text_of(line, "session_id")) out.emplace_back(event::Session{std::string(*id)});
    event::Init init;
    if (const json::Value* tools = member(line, "tools"); tools && tools->is_array()) {
      for (const json::Value& t : tools->get_array()) {
        if (t.is_string()) init.tools.emplace_back(t.get_string());
      }
    }
    if (const json::Value* servers = member(line, "mcp_servers"); servers && servers->is_array()) {
      for (const json::Value& s : servers->get_array()) {
        auto name = text_of(s, "name");
        auto status = text_of(s, "status");
        // An entry lacking either its name or its status is left out, and the rest of the list is
        // kept.
        if (name && status) init.mcp_servers.push_back({std::string(*name), std::string(*status)});
      }
    }
    if (auto m = text_of(line, "model")) init.model = std::string(*m);
    if (auto a = text_of(line, "apiKeySource")) init.auth_source = std::string(*a);
    out.emplace_back(std::move(init));
    return;
  }
  // Other subtypes become "system:" plus the subtype, or just "system:" when there is none.
  std::string text = "system:";
  if (subtype) text.append(*subtype);
  out.emplace_back(event::Other{std::move(text)});
}

void map_claude_assistant(BridgeEvents& out, const json::Object& line) {
  const json::Value* message = member(line, "message");
  if (message == nullptr || !message->is_object()) return;
  const json::Value* content = member(*message, "content");
  if (content == nullptr) return;
  // Content may be one plain string, treated as a single final text, or an array of blocks mapped
  // one by one.
  if (content->is_string()) {
    out.emplace_back(event::Text{std::string(content->get_string()), TextKind::Final});
  } else if (content->is_array()) {
    for (const json::Value& block : content->get_array()) map_claude_block(out, block);
  }
}

void map_claude_tool_result(BridgeEvents& out, const json::Value& element) {
  const auto type = text_of(element, "type");
  if (!type || *type != "tool_result") return;
  // The event is sent even when content is missing or of another kind; output then keeps its
  // default, and the tool call still gets its result.
  event::ToolResult r;
  r.id = text_or_empty(element, "tool_use_id");
  if (const json::Value* content = member(element, "content")) {
    if (content->is_string()) {
      r.output = content->get_string();
    } else if (content->is_array()) {
      r.output = detail::join_text_blocks(content->get_array());
    }
  }
  r.is_error = flag_of(element, "is_error");
  out.emplace_back(std::move(r));
}

// Only tool results are taken from user lines, so content that is a plain string yields no event.
void map_claude_user(BridgeEvents& out, const json::Object& line) {
  const json::Value* message = member(line, "message");
  if (message == nullptr) return;
  const json::Value* content = member(*message, "content");
  if (content == nullptr || !content->is_array()) return;
  for (const json::Value& element : content->get_array()) map_claude_tool_result(out, element);
}

// Each result line ends in exactly one TurnDone, whichever branch is taken. Usage is appended
// before it, so the counts arrive while the turn is still open.
void map_claude_result(BridgeEvents& out, const json::Object& line) {
  if (const json::Value* usage = member(line, "usage")) {
    out.emplace_back(event::Usage{count_of(*usage, "input_tokens"),
                                  count_of(*usage, "cache_read_input_tokens"),
                                  count_of(*usage, "cache_creation_input_tokens"),
                                  count_of(*usage, "output_tokens"), 0});
  }
  const auto subtype = text_of(line, "subtype");
  const json::Value* is_error = member(line, "is_error");
  // A missing or non-boolean is_error counts as not flagged. Success needs both the subtype and no
  // flag, so "success" with is_error true goes on to the checks below.
  const bool flagged = is_error != nullptr && is_error->is_bool() && is_error->get_bool();
  if (subtype && *subtype == "success" && !flagged) {
    out.emplace_back(event::TurnDone{});
    return;
  }
  // A stop in mid-stream gets the fixed text "interrupted", even if the line also carries a result
  // text.
  const auto reason = text_of(line, "terminal_reason");
  if (reason && *reason == "aborted_streaming") {
    out.emplace_back(event::TurnDone{std::string("interrupted")});
    return;
  }
  // The most specific text wins: a non-empty result, then a non-empty subtype, then plain "error".
  std::string error = "error";
  if (auto r = text_of(line, "result"); r && !r->empty()) {
    error = *r;
  } else if (subtype && !subtype->empty()) {
    error = *subtype;
  }
  out.emplace_back(event::TurnDone{std::move(error)});
}

// Only content_block_delta events are used. Their text is marked Delta, while assistant lines give
// Final, so a consumer can tell pieces from whole blocks. Thinking has no such mark: its pieces
// look the same as the whole thinking blocks of an assistant line.
void map_claude_stream_event(BridgeEvents& out, const json::Object& line) {
  const json::Value* ev = member(line, "event");
  if (ev == nullptr) return;
  const auto ev_type = text_of(*ev, "type");
  if (!ev_type || *ev_type != "content_block_delta") return;
  const json::Value* delta = member(*ev, "delta");
  if (delta == nullptr) return;
  const auto delta_type = text_of(*delta, "type");
  if (!delta_type) return;
  if (*delta_type == "text_delta") {
    if (auto t = text_of(*delta, "text")) out.emplace_back(event::Text{std::string(*t), TextKind::Delta});
  } else if (*delta_type == "thinking_delta") {
    auto t = text_of(*delta, "thinking");
    if (t && !t->empty()) out.emplace_back(event::Thinking{std::string(*t)});
  }
}

}  // namespace

BridgeEvents parse_claude_line(std::string_view line) {
  // A type without a branch here adds no event from this function.
  return detail::map_typed_line(line, [](BridgeEvents& out, const json::Object& obj, std::string_view type) {
    if (type == "system") {
      map_claude_system(out, obj);
    } else if (type == "assistant") {
      map_claude_assistant(out, obj);
    } else if (type == "user") {
      map_claude_user(out, obj);
    } else if (type == "result") {
      map_claude_result(out, obj);
    } else if (type == "stream_event") {
      map_claude_stream_event(out, obj);
    }
  });
}

}  // namespace tavrix::bridge
