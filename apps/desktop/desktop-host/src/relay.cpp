/*
 * Carries tool calls from the proxy to the sink, one at a time, and only while a turn is active. A
 * call is parsed, waits at the gate, is counted against the turn, checked, and then forwarded with
 * a time limit. Unreadable requests and calls outside a turn get a 4xx status; later failures are
 * a 200 with is_error set, under the call's own id.
 */
#include "tavrix/host/relay.hpp"

#include "tavrix/runtime/timeout.hpp"

namespace tavrix::host {

// Entries that are no object or have no string name are skipped and duplicates merge:
// [{"name":"a"},{"name":"a"},7] gives {"a"}.
std::set<std::string, std::less<>> collect_tool_names(const json::Array& tools) {
  std::set<std::string, std::less<>> names;
  for (const auto& tool : tools) {
    const auto* obj = tool.if_object();
    if (!obj) continue;
    const auto* name = obj->if_contains("name");
    if (name && name->is_string()) names.emplace(name->get_string());
  }
  return names;
}

namespace {

ShimReply call_response(std::string_view call_id, bool is_error, json::Value result) {
  return ShimReply{200, json::Value(json::Object{{"call_id", call_id}, {"is_error", is_error}, {"result", std::move(result)}})};
}

}  // namespace

ShimReply tool_error_response(std::string_view call_id, std::string_view code) {
  return call_response(call_id, true, error_body(code));
}

// The names are read from the member tools_, as the parameter is already moved from; tools_ must
// therefore be declared before tool_names_.
ToolRelay::ToolRelay(Uuid session_id, json::Array tools, std::shared_ptr<ToolCallSink> sink,
                     std::chrono::steady_clock::duration call_timeout)
    : tools_(std::move(tools)),
      tool_names_(collect_tool_names(tools_)),
      session_id_(session_id),
      sink_(std::move(sink)),
      call_timeout_(call_timeout) {}

std::shared_ptr<ToolRelay> create_relay(Uuid session_id, json::Array tools, std::shared_ptr<ToolCallSink> sink,
                                        std::chrono::steady_clock::duration call_timeout) {
  return std::make_shared<ToolRelay>(session_id, std::move(tools), std::move(sink), call_timeout);
}

// Replaces any turn still active and starts its call count at zero.
void ToolRelay::begin_turn(const Uuid& turn_id) {
  std::lock_guard lock(turn_mutex_);
  turn_ = ActiveTurn{turn_id, 0};
}

void ToolRelay::end_turn() {
  std::lock_guard lock(turn_mutex_);
  turn_.reset();
}

// A call already handed to the sink goes on; calls still waiting at the gate see the flag when
// their turn comes.
void ToolRelay::mark_signed_out() { signed_out_.exchange(true); }

std::optional<ActiveTurn> ToolRelay::active_turn() const {
  std::lock_guard lock(turn_mutex_);
  return turn_;
}

rt::Task<ShimReply> ToolRelay::list_tools() {
  if (signed_out_.load()) co_return error_reply(401, "signed_out");
  co_return ShimReply{200, json::Value(tools_)};
}

rt::Task<ShimReply> ToolRelay::call_tool(std::string body) {
  auto call = parse_shim_call(body);
  if (!call) co_return error_reply(400, "invalid_request");
  // One call at a time per session, in order of arrival; the guard lets go
  // on every path, also when the connection is aborted while it waits.
  auto gate = co_await call_gate_.lock();
  // The gate is held in this coroutine's frame until relay_call has finished, so the next call
  // starts only after this answer.
  co_return co_await relay_call(std::move(*call));
}

rt::Task<ShimReply> ToolRelay::relay_call(ShimCall call) {
  Uuid turn_id;
  {
    // The lock covers only the count and the copy of the id, and is released before the wait
    // below, so a turn can end while its call is running.
    std::lock_guard lock(turn_mutex_);
    if (!turn_) co_return error_reply(409, "no_active_turn");
    if (turn_->tool_calls >= kMaxToolCallsPerTurn) co_return tool_error_response(call.call_id, "tool_execution_limit");
    // Counted before the checks below, so a call refused for an unknown name or oversized
    // arguments also uses up one of the turn's calls.
    ++turn_->tool_calls;
    turn_id = turn_->turn_id;
  }
  if (signed_out_.load()) co_return tool_error_response(call.call_id, "signed_out");
  if (!tool_names_.contains(call.name)) co_return tool_error_response(call.call_id, "not_found");
  // The limit applies to the arguments written out again as JSON, not to the bytes received.
  if (json::write_sorted(call.arguments).size() > kMaxArgumentBytes)
    co_return tool_error_response(call.call_id, "invalid_arguments");

  ToolCallRequest request{session_id_, turn_id, call.call_id, std::move(call.name), std::move(call.arguments)};
  // On time-out the sink's work is cancelled and unwound before this
  // returns, so its pending entry is gone and a late answer finds nothing.
  auto reply = co_await rt::with_timeout(call_timeout_, sink_->forward_call(std::move(request)));
  if (!reply) co_return tool_error_response(call.call_id, "tool_timeout");
  co_return call_response(call.call_id, !reply->ok, std::move(reply->result));
}

}  // namespace tavrix::host
