#pragma once
// The lockdown policy, event by event: the agent inside a CLI may reach
// nothing but our own MCP server "tavrix". An event that breaks the policy
// stops the CLI and ends the turn.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "tavrix/bridge/event.hpp"

namespace tavrix::bridge {

enum class LockdownViolation : std::uint8_t {
  NativeTool,                  // a tool built into the CLI (no MCP server)
  ForeignMcp,                  // a server other than ours
  InitToolSurface,             // init offers a tool that is not ours
  McpNotConnected,             // init: our server missing or not connected
  UnexpectedPermissionPrompt,  // any permission request
  UnknownItem,                 // an item or block the parser does not know
  UnexpectedAuthSource,        // init: API-key source missing or not "none"
};

// The name reported to the web application, e.g. "native_tool".
std::string_view to_text(LockdownViolation v) noexcept;

inline constexpr std::string_view kOwnServerName = "tavrix";
// How the Claude Code CLI names the tools of our server.
inline constexpr std::string_view kOwnToolPrefix = "mcp__tavrix__";
inline constexpr std::string_view kUnknownItemPrefix = "unknown_item:";

// The name of the first server not named exactly "tavrix", if any.
std::optional<std::string_view> first_foreign_server(std::span<const McpServerStatus> servers) noexcept;

// Pure verdict on one event; the first failing rule decides.
std::optional<LockdownViolation> lockdown_verdict(bool is_codex, const BridgeEvent& e) noexcept;

// The per-turn lockdown state a CLI session keeps.
struct TurnLockdown {
  bool aborted = false;  // a violation aborted the current turn
  std::optional<LockdownViolation> pending_violation;  // taken by the driver at turn end

  void start_turn() noexcept {
    aborted = false;
    pending_violation.reset();
  }
};

// What the session must do with one event.
struct Admission {
  std::optional<BridgeEvent> queue;  // the event to queue, if any
  bool stop_cli = false;             // take the CLI process out and kill it
};

// Drops every event once the turn is aborted; queues an accepted event (a
// TurnDone's error text classified); on a violation, records it, marks the
// turn aborted, asks for the CLI to be stopped and queues a TurnDone
// "lockdown_failed" (for an Init) or "turn_aborted_policy" in its place.
Admission accept_event(TurnLockdown& state, bool is_codex, BridgeEvent e);

}  // namespace tavrix::bridge
