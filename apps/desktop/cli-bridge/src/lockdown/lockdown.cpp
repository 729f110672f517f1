/*
 * Watches a CLI's events and ends the turn when one shows a tool, server or prompt outside the
 * permitted set. accept_event puts each event to lockdown_verdict; the first violation asks for
 * the CLI to be stopped and queues a TurnDone error in place of the event. TurnLockdown remembers
 * this between calls, so a turn's events must pass through the same state in order.
 */
#include "tavrix/bridge/lockdown.hpp"

#include <type_traits>

#include "tavrix/bridge/classify.hpp"

namespace tavrix::bridge {

std::string_view to_text(LockdownViolation v) noexcept {
  switch (v) {
    case LockdownViolation::NativeTool: return "native_tool";
    case LockdownViolation::ForeignMcp: return "foreign_mcp";
    case LockdownViolation::InitToolSurface: return "init_tool_surface";
    case LockdownViolation::McpNotConnected: return "mcp_not_connected";
    case LockdownViolation::UnexpectedPermissionPrompt: return "unexpected_permission_prompt";
    case LockdownViolation::UnknownItem: return "unknown_item";
    case LockdownViolation::UnexpectedAuthSource: return "unexpected_auth_source";
  }
  return "unknown_item";
}

std::optional<std::string_view> first_foreign_server(std::span<const McpServerStatus> servers) noexcept {
  for (const auto& s : servers) {
    if (s.name != kOwnServerName) return std::string_view(s.name);
  }
  return std::nullopt;
}

namespace {

// For Codex only the server list is checked. Otherwise the order of the tests decides which
// violation is reported when several apply, and a missing auth source is refused just like one
// other than "none".
std::optional<LockdownViolation> verdict_init(bool is_codex, const event::Init& e) noexcept {
  if (is_codex) {
    if (first_foreign_server(e.mcp_servers)) return LockdownViolation::ForeignMcp;
    return std::nullopt;
  }
  for (const auto& tool : e.tools) {
    if (!tool.starts_with(kOwnToolPrefix)) return LockdownViolation::InitToolSurface;
  }
  if (first_foreign_server(e.mcp_servers)) return LockdownViolation::ForeignMcp;
  bool own_seen = false;
  for (const auto& s : e.mcp_servers) {
    if (s.name != kOwnServerName) continue;
    own_seen = true;
    if (s.status != "connected") return LockdownViolation::McpNotConnected;
  }
  // With our server absent, the loop finds no status to reject, so absence needs its own test.
  if (!own_seen) return LockdownViolation::McpNotConnected;
  if (!e.auth_source || *e.auth_source != "none") return LockdownViolation::UnexpectedAuthSource;
  return std::nullopt;
}

}  // namespace

std::optional<LockdownViolation> lockdown_verdict(bool is_codex, const BridgeEvent& e) noexcept {
  if (const auto* init = std::get_if<event::Init>(&e)) return verdict_init(is_codex, *init);
  if (const auto* use = std::get_if<event::ToolUse>(&e)) {
    // A tool call that names no server is taken as one of the CLI's built-in tools.
    if (!use->server) return LockdownViolation::NativeTool;
    if (*use->server != kOwnServerName) return LockdownViolation::ForeignMcp;
    return std::nullopt;
  }
  if (std::holds_alternative<event::PermissionRequest>(e)) {
    return LockdownViolation::UnexpectedPermissionPrompt;
  }
  if (const auto* other = std::get_if<event::Other>(&e)) {
    if (other->text.starts_with(kUnknownItemPrefix)) return LockdownViolation::UnknownItem;
  }
  return std::nullopt;
}

Admission accept_event(TurnLockdown& state, bool is_codex, BridgeEvent e) {
  Admission a;
  // After a violation, later events are dropped, so the TurnDone queued for it stays the last
  // event.
  if (state.aborted) return a;
  if (const auto violation = lockdown_verdict(is_codex, e)) {
    a.stop_cli = true;
    state.aborted = true;
    state.pending_violation = *violation;
    const bool init = std::holds_alternative<event::Init>(e);
    // The error tells a violation found at Init from one found later in the turn.
    a.queue.emplace(event::TurnDone{std::string(init ? "lockdown_failed" : "turn_aborted_policy")});
    return a;
  }
  if (auto* done = std::get_if<event::TurnDone>(&e); done && done->error) {
    // Policy errors have already returned above, so only the CLI's own error text is classified.
    done->error = classify_error(*done->error);
  }
  a.queue.emplace(std::move(e));
  return a;
}

}  // namespace tavrix::bridge
