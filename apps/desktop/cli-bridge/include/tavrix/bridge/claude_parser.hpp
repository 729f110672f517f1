#pragma once
// Reads one stream-JSON output line of the Claude Code CLI into bridge events.
// Stateless: the same line always gives the same events.

#include <optional>
#include <string>
#include <string_view>

#include "tavrix/bridge/event.hpp"

namespace tavrix::bridge {

// The line is untrusted and may be anything: invalid UTF-8 is replaced,
// nesting is bounded, and a line it cannot read or does not know gives no
// events. Never fails.
BridgeEvents parse_claude_line(std::string_view line);

// How the CLI names MCP tools: "mcp__<server>__<tool>". A name without that
// form is a built-in tool (no server) and is kept whole.
struct ClaudeToolName {
  std::optional<std::string> server;
  std::string name;
  friend bool operator==(const ClaudeToolName&, const ClaudeToolName&) = default;
};
ClaudeToolName split_claude_tool_name(std::string_view full);

}  // namespace tavrix::bridge
