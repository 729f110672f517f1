#pragma once
// The pending sign-in: the one-slot registry `OauthState`, the session it
// holds, and the small operations that the commands and the listener share.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavrix/oauth/channel.hpp"
#include "tavrix/oauth/config.hpp"
#include "tavrix/oauth/lock.hpp"
#include "tavrix/oauth/outcome.hpp"

namespace tavrix::oauth {

struct OauthFlags {
  bool closed = false;     // no further outcome; the accept loop is to stop
  bool delivered = false;  // an outcome from the browser was handed over
};

// One sign-in attempt, shared by the slot, the accept loop, every connection
// handler and the waiter.
class OauthSession {
 public:
  OauthSession(std::string session, std::string state, std::uint16_t port);
  OauthSession(const OauthSession&) = delete;
  OauthSession& operator=(const OauthSession&) = delete;

  // Taken out by the first waiter, never put back. (Declared before the
  // sender, which is made together with it.)
  UsableLock<std::optional<OutcomeReceiver>> result_rx;
  // Checked and set in one step, so the first closer wins.
  UsableLock<OauthFlags> flags;
  // The session owns the sending end, so the channel never sees its sender
  // vanish while anybody holds the session.
  OutcomeSender result_tx;
  const std::string session;  // 32 lower-case hex digits
  const std::string state;    // as given to desktop_oauth_listen
  const std::uint16_t port;
};

// The application-wide registry, registered empty at start-up: at most one
// pending sign-in.
class OauthState {
 public:
  explicit OauthState(OauthConfig config = {}) : config(std::move(config)) {}
  OauthState(const OauthState&) = delete;
  OauthState& operator=(const OauthState&) = delete;

  const OauthConfig config;
  UsableLock<std::shared_ptr<OauthSession>> slot;
};

// Sets `closed`; sends nothing. Does nothing when the flags lock is unusable.
void close_oauth_session(OauthSession& s);

// When neither flag is set: sets `closed` and sends "cancelled".
void cancel_oauth_session(OauthSession& s);

// When neither flag is set: sets both, sends the outcome and returns true.
// Otherwise drops the outcome and returns false. At most one call per session
// ever returns true.
bool deliver_oauth_result(OauthSession& s, OauthOutcome outcome);

// `closed`, or true when the flags lock is unusable.
bool is_oauth_session_closed(OauthSession& s);

// Empties the slot when it still holds a session with this session's id.
void release_oauth_session(OauthState& state, const OauthSession& s);

}  // namespace tavrix::oauth
