#pragma once
// BridgeEvent: one normalised event of a chat turn, the same for both CLIs,
// and its JSON form {"type","data"} as the web application receives it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrix::json {
class Writer;
}

namespace tavrix::bridge {

// One MCP server as a CLI reports it; `status` is the CLI's own word.
struct McpServerStatus {
  std::string name;
  std::string status;
  friend bool operator==(const McpServerStatus&, const McpServerStatus&) = default;
};

enum class TextKind : std::uint8_t {
  Final,  // a whole message or content block
  Delta,  // a piece of a message still being streamed
};
std::string_view to_text(TextKind k) noexcept;  // "final" / "delta"

namespace event {

// The CLI's own conversation id (Claude session id, Codex thread id).
struct Session {
  std::string id;
  friend bool operator==(const Session&, const Session&) = default;
};

// The CLI's report of its set-up at the start of a run.
struct Init {
  std::optional<std::string> model;
  std::vector<std::string> tools;
  std::vector<McpServerStatus> mcp_servers;
  std::optional<std::string> auth_source;
  friend bool operator==(const Init&, const Init&) = default;
};

struct Text {
  std::string text;
  TextKind kind = TextKind::Final;
  friend bool operator==(const Text&, const Text&) = default;
};

struct Thinking {
  std::string text;
  friend bool operator==(const Thinking&, const Thinking&) = default;
};

// `server` absent = a tool built into the CLI. `input` is compact JSON text
// of the call's arguments ("{}" when the CLI gives none).
struct ToolUse {
  std::string id;
  std::optional<std::string> server;
  std::string name;
  std::string input;
  friend bool operator==(const ToolUse&, const ToolUse&) = default;
};

struct ToolResult {
  std::string id;
  std::string output;
  bool is_error = false;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// Token counts; a count the CLI does not give is 0.
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

// No parser produces it; the lockdown check refuses it wherever it comes from.
struct PermissionRequest {
  std::string request_id;
  std::string tool;
  std::string input;
  friend bool operator==(const PermissionRequest&, const PermissionRequest&) = default;
};

// The turn is over; no error = it ended normally.
struct TurnDone {
  std::optional<std::string> error;
  friend bool operator==(const TurnDone&, const TurnDone&) = default;
};

// "error: …", "system:…" or "unknown_item:…".
struct Other {
  std::string text;
  friend bool operator==(const Other&, const Other&) = default;
};

}  // namespace event

// The alternatives are in their fixed order; index() follows it.
using BridgeEvent =
    std::variant<event::Session, event::Init, event::Text, event::Thinking, event::ToolUse,
                 event::ToolResult, event::Usage, event::PermissionRequest, event::TurnDone,
                 event::Other>;

using BridgeEvents = std::vector<BridgeEvent>;

// "session", "init", "text", "thinking", "tool_use", "tool_result", "usage",
// "permission_request", "turn_done" or "other".
std::string_view event_tag(const BridgeEvent& e) noexcept;

// Writes {"type":…,"data":…} at the writer's position (so it can sit inside
// an envelope). Absent optionals are null; output is compact.
void write_event(json::Writer& w, const BridgeEvent& e);

// The event's JSON text on its own.
std::string to_json(const BridgeEvent& e);

}  // namespace tavrix::bridge
