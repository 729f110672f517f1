#pragma once
// A session's tool-call relay: it serves the session's tool list and turns
// each tool call of the session's shim into a call of the web application,
// under the session's turn gate (calls only while a turn runs, at most 40 a
// turn, one at a time), the sign-out flag, the tool names and the argument
// size, waiting at most `call_timeout` for the page's answer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tavrix/common/json.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/proxy_api.hpp"
#include "tavrix/host/tool_call.hpp"
#include "tavrix/runtime/mutex.hpp"

namespace tavrix::host {

inline constexpr std::uint64_t kMaxToolCallsPerTurn = 40;
inline constexpr std::size_t kMaxArgumentBytes = 262'144;
inline constexpr std::chrono::seconds kToolCallTimeout{30};

struct ActiveTurn {
  Uuid turn_id;
  std::uint64_t tool_calls = 0;
};

// The "name" of every element that is an object with a string "name".
std::set<std::string, std::less<>> collect_tool_names(const json::Array& tools);

// (200, {"call_id":…,"is_error":true,"result":{"error":{"code":…}}}).
ShimReply tool_error_response(std::string_view call_id, std::string_view code);

class ToolRelay final : public ShimApi {
 public:
  ToolRelay(Uuid session_id, json::Array tools, std::shared_ptr<ToolCallSink> sink,
            std::chrono::steady_clock::duration call_timeout);

  rt::Task<ShimReply> list_tools() override;
  rt::Task<ShimReply> call_tool(std::string body) override;

  // The driver's side of the turn gate. A new turn replaces a running one
  // and restarts the count; a call already being relayed goes on.
  void begin_turn(const Uuid& turn_id);
  void end_turn();
  // Set once by sign-out; never cleared.
  void mark_signed_out();

  const Uuid& session_id() const { return session_id_; }
  bool signed_out() const { return signed_out_.load(); }
  std::optional<ActiveTurn> active_turn() const;

 private:
  rt::Task<ShimReply> relay_call(ShimCall call);

  json::Array tools_;
  std::set<std::string, std::less<>> tool_names_;
  Uuid session_id_;
  std::shared_ptr<ToolCallSink> sink_;
  std::chrono::steady_clock::duration call_timeout_;
  rt::Mutex call_gate_;
  mutable std::mutex turn_mutex_;
  std::optional<ActiveTurn> turn_;
  std::atomic<bool> signed_out_{false};
};

std::shared_ptr<ToolRelay> create_relay(Uuid session_id, json::Array tools, std::shared_ptr<ToolCallSink> sink,
                                        std::chrono::steady_clock::duration call_timeout = kToolCallTimeout);

inline void begin_turn(ToolRelay& relay, const Uuid& turn_id) { relay.begin_turn(turn_id); }
inline void end_turn(ToolRelay& relay) { relay.end_turn(); }

}  // namespace tavrix::host
