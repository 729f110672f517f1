/*
 * Matches tool calls emitted to the page with replies that arrive later. relay_tool_call files a
 * one-shot sender under the turn id and call id, emits the call and waits; complete_tool_call
 * takes that sender out and answers through it. A mutex guards the map, and taking removes the
 * entry, so an entry is answered at most once. Each insert gets a fresh id, which tells a newer
 * entry from an older one under the same key.
 */
#include "tavrix/host/pending_tool_calls.hpp"

namespace tavrix::host {

std::uint64_t PendingToolCalls::insert(PendingKey key, rt::OneshotSender<ToolReply> sender) {
  // Must stay above the lock, since locals are destroyed in reverse order.
  std::optional<rt::OneshotSender<ToolReply>> replaced;
  std::lock_guard lock(m_);
  const std::uint64_t id = ++next_id_;
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), Entry{id, std::move(sender)});
  } else {
    // The replaced sender is dropped once the lock is let go: its waiter
    // then ends with "mcp_unavailable".
    replaced.emplace(std::move(it->second.sender));
    it->second.sender = std::move(sender);
    it->second.id = id;
  }
  return id;
}

std::optional<rt::OneshotSender<ToolReply>> PendingToolCalls::take(const PendingKey& key) {
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  std::optional<rt::OneshotSender<ToolReply>> out(std::move(it->second.sender));
  entries_.erase(it);
  return out;
}

void PendingToolCalls::remove_if_same(const PendingKey& key, std::uint64_t id) {
  std::optional<rt::OneshotSender<ToolReply>> removed;
  std::lock_guard lock(m_);
  auto it = entries_.find(key);
  // If a key was inserted as id 1 and again as id 2, a removal with id 1 finds 2 here and leaves
  // the newer entry alone.
  if (it == entries_.end() || it->second.id != id) return;
  removed.emplace(std::move(it->second.sender));
  entries_.erase(it);
}

std::size_t PendingToolCalls::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

std::string tool_call_payload(const ToolCallRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object()
      .member("arguments", request.arguments)
      .member("callId", request.call_id)
      .member("name", request.name)
      .member("sessionId", request.session_id.to_string())
      .member("turnId", request.turn_id.to_string())
      .end_object();
  return out;
}

Task<ToolReply> relay_tool_call(std::shared_ptr<PendingToolCalls> pending, ToolCallEmitter emit,
                                ToolCallRequest request) {
  auto [sender, receiver] = rt::oneshot<ToolReply>();
  PendingKey key{request.turn_id, request.call_id};
  // Filed before the emit, so that even an immediate reply finds its entry.
  const std::uint64_t id = pending->insert(key, std::move(sender));
  PendingCallGuard guard(pending, std::move(key), id);
  if (!emit(kToolCallEvent, tool_call_payload(request))) co_return tool_error_reply("mcp_unavailable");
  auto reply = co_await receiver.recv();
  // No value means the sender was dropped unanswered, as when a second call with the same key
  // replaces it.
  if (!reply) co_return tool_error_reply("mcp_unavailable");
  co_return std::move(*reply);
}

Task<ToolReply> PendingToolCallSink::forward_call(ToolCallRequest request) {
  return relay_tool_call(pending_, emit_, std::move(request));
}

Result<void, ToolResultError> complete_tool_call(PendingToolCalls& pending, const Uuid& turn_id,
                                                 const std::string& call_id, bool ok, json::Value result) {
  auto sender = pending.take(PendingKey{turn_id, call_id});
  // The entry is gone once a call has been answered, so a second result for it ends here.
  if (!sender) return err(ToolResultError::stale_call);
  // A relay that has just given up has dropped its receiver: the value is
  // dropped with it.
  (void)std::move(*sender).send(ToolReply{std::move(result), ok});
  return {};
}

}  // namespace tavrix::host
