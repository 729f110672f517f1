#pragma once
// The three sign-in commands. Each rejects with a plain string.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/common/result.hpp"
#include "tavrix/oauth/session.hpp"

namespace tavrix::oauth {

using CommandReply = Result<boost::json::value, std::string>;

// The reply of desktop_oauth_listen.
struct OauthListenResponse {
  std::uint16_t port;
  std::string session;
};

// {"port": n, "session": "..."}, in this order, the port as a number.
boost::json::value to_json(const OauthListenResponse& r);

// Replaces any pending sign-in, binds the first free port of the range on
// 127.0.0.1 (and ::1) and starts the accept thread.
// Success: {"port": n, "session": "..."}. Runs to completion on the caller.
CommandReply desktop_oauth_listen(OauthState& state, std::string state_text);

// Blocks until the session's outcome arrives or the limit passes; run it on
// the runtime's blocking pool. Success: {"id_token": ..., "state": ...}.
CommandReply desktop_oauth_wait(OauthState& state, std::string session,
                                std::optional<std::uint64_t> timeout_secs);

// Gives the pending session up; its waiter receives "cancelled". Success: null.
CommandReply desktop_oauth_cancel(OauthState& state, std::string_view session);

// 180 s when not given, else the given seconds capped at 600 (defaults of
// the config).
std::chrono::seconds oauth_wait_limit(const OauthConfig& config,
                                      std::optional<std::uint64_t> timeout_secs) noexcept;

// The blocking part of the wait: takes the receiving end and waits for one
// outcome. "session_mismatch" when somebody already waits, "timeout" when the
// limit passes (the session is then closed).
OauthOutcome wait_oauth_result(OauthSession& session, std::chrono::seconds limit);

}  // namespace tavrix::oauth
