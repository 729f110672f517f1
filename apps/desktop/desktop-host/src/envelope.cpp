/*
 * Turns one event envelope into JSON text, with the provider event nested under "event".
 */
#include "tavrix/host/envelope.hpp"

#include "tavrix/common/json.hpp"

namespace tavrix::host {

std::string envelope_json(const EventEnvelope& e) {
  std::string out;
  out.reserve(128);  // most envelopes (text deltas) fit
  json::Writer w(out);
  w.begin_object()
      .member("sessionId", e.session_id.to_string())
      .member("turnId", e.turn_id.to_string())
      .member("seq", e.seq)
      .key("event");
  // Supplies the value for the "event" key left open just above.
  write_provider_event(w, e.event);
  w.end_object();
  return out;
}

}  // namespace tavrix::host
