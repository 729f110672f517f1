#pragma once
// Reads one `exec --json` output line of the Codex CLI into bridge events.
// Codex items do not always carry an id and a tool call is reported when it
// starts and again when it completes, so the parser invents ids and remembers
// which calls it has reported; that state lives for one turn.

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "tavrix/bridge/event.hpp"

namespace tavrix::bridge {

struct CodexParserState {
  // Ids invented for started items without an id, with their item type,
  // oldest first, waiting for a completion of the same type.
  std::deque<std::pair<std::string, std::string>> pending_tool_ids;
  // Calls for which a ToolUse has been produced.
  std::unordered_set<std::string> seen_tool_ids;
  // Invented ids are "call-" and the counter's new value.
  std::uint64_t tool_id_counter = 0;

  // At every turn start.
  void clear() {
    pending_tool_ids.clear();
    seen_tool_ids.clear();
    tool_id_counter = 0;
  }
};

// The line is untrusted and may be anything: a line it cannot read or whose
// type it does not know gives no events and leaves the state as it was.
// Never fails.
BridgeEvents parse_codex_line(CodexParserState& state, std::string_view line);

}  // namespace tavrix::bridge
