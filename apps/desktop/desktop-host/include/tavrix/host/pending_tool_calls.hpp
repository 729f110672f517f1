#pragma once
// The table of tool calls that wait for the web application's answer, shared
// by every session's relay (on the runtime) and by `cli_tool_result` (on the
// thread that delivers the page's command), and the sink's work that uses it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tavrix/common/json.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/tool_call.hpp"
#include "tavrix/runtime/oneshot.hpp"

namespace tavrix::host {

inline constexpr std::string_view kToolCallEvent = "cli://tool-call";

// (turn id, call id); the session is not part of the key.
using PendingKey = std::pair<Uuid, std::string>;

class PendingToolCalls {
 public:
  // Stands `sender` under `key`, replacing (and so dropping) an entry that
  // stood there. The number names this entry for `remove_if_same`.
  std::uint64_t insert(PendingKey key, rt::OneshotSender<ToolReply> sender);
  // Takes the entry out, whoever put it there.
  std::optional<rt::OneshotSender<ToolReply>> take(const PendingKey& key);
  // Removes the entry only if it is still the one `insert` numbered `id`:
  // a relay never removes the entry of a call that replaced its own.
  void remove_if_same(const PendingKey& key, std::uint64_t id);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t id;
    rt::OneshotSender<ToolReply> sender;
  };
  mutable std::mutex m_;
  std::map<PendingKey, Entry, std::less<>> entries_;
  std::uint64_t next_id_ = 0;
};

// Removes its call's entry when the relay ends in any way, also when it is
// abandoned.
class PendingCallGuard {
 public:
  PendingCallGuard(std::shared_ptr<PendingToolCalls> table, PendingKey key, std::uint64_t id)
      : table_(std::move(table)), key_(std::move(key)), id_(id) {}
  PendingCallGuard(const PendingCallGuard&) = delete;
  PendingCallGuard& operator=(const PendingCallGuard&) = delete;
  ~PendingCallGuard() { table_->remove_if_same(key_, id_); }

 private:
  std::shared_ptr<PendingToolCalls> table_;
  PendingKey key_;
  std::uint64_t id_;
};

// Emits one event to the web application; false when it could not be sent.
using ToolCallEmitter = std::function<bool(std::string_view event, std::string payload_json)>;

// {"arguments","callId","name","sessionId","turnId"}, keys sorted, compact.
std::string tool_call_payload(const ToolCallRequest& request);

// Registers the call, emits "cli://tool-call" and waits for its answer. A
// failed emit, or an entry replaced by a call under the same key, gives the
// reply "mcp_unavailable".
Task<ToolReply> relay_tool_call(std::shared_ptr<PendingToolCalls> pending, ToolCallEmitter emit,
                                ToolCallRequest request);

// The sink that hands calls to the web application through `emit`.
class PendingToolCallSink final : public ToolCallSink {
 public:
  PendingToolCallSink(std::shared_ptr<PendingToolCalls> pending, ToolCallEmitter emit)
      : pending_(std::move(pending)), emit_(std::move(emit)) {}
  Task<ToolReply> forward_call(ToolCallRequest request) override;

 private:
  std::shared_ptr<PendingToolCalls> pending_;
  ToolCallEmitter emit_;
};

// The web application's answer to one call: completes the waiting call, or
// `stale` when none waits under the key (never relayed, already answered,
// timed out or ended otherwise).
enum class ToolResultError { stale_call };
inline constexpr std::string_view kStaleCallCode = "stale_call";
inline constexpr std::string_view kStaleCallMessage = "no such pending tool call";

Result<void, ToolResultError> complete_tool_call(PendingToolCalls& pending, const Uuid& turn_id,
                                                 const std::string& call_id, bool ok, json::Value result);

}  // namespace tavrix::host
