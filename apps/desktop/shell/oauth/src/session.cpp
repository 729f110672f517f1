/*
 * Lets a sign-in session be settled once and passes its outcome to the waiting side. Cancelling
 * and delivering check and set the flags under one lock before they send, so whichever comes first
 * wins; a plain close sets the flag and sends nothing.
 */
#include "tavrix/oauth/session.hpp"

namespace tavrix::oauth {

namespace {
OutcomeSender make_sender(std::optional<OutcomeReceiver>& rx) {
  auto [tx, r] = OutcomeChannel::make();
  rx.emplace(std::move(r));
  return tx;
}
}  // namespace

// result_rx must be constructed before result_tx, because this initializer locks and fills it; the
// member order in the class decides that, not this list.
OauthSession::OauthSession(std::string session_id, std::string state_text, std::uint16_t port_number)
    : result_tx(make_sender(*result_rx.lock())),
      session(std::move(session_id)),
      state(std::move(state_text)),
      port(port_number) {}

void close_oauth_session(OauthSession& s) {
  auto flags = s.flags.lock();
  if (!flags.usable()) return;
  flags->closed = true;
}

void cancel_oauth_session(OauthSession& s) {
  auto flags = s.flags.lock();
  if (!flags.usable() || flags->closed || flags->delivered) return;
  flags->closed = true;
  // Sent under the flags lock: together with the check above, at most one
  // message per session.
  (void)s.result_tx.send(OauthError{"cancelled"});
}

bool deliver_oauth_result(OauthSession& s, OauthOutcome outcome) {
  auto flags = s.flags.lock();
  if (!flags.usable() || flags->closed || flags->delivered) return false;
  flags->closed = true;
  flags->delivered = true;
  (void)s.result_tx.send(std::move(outcome));
  return true;
}

bool is_oauth_session_closed(OauthSession& s) {
  auto flags = s.flags.lock();
  // An unusable lock counts as closed.
  return !flags.usable() || flags->closed;
}

void release_oauth_session(OauthState& state, const OauthSession& s) {
  auto slot = state.slot.lock();
  if (!slot.usable()) return;
  // Comparing ids keeps a late release of an old session from clearing a newer one's slot.
  if (*slot && (*slot)->session == s.session) slot->reset();
}

}  // namespace tavrix::oauth
