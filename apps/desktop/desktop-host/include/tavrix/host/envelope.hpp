#pragma once
// EventEnvelope: one item of the host's event channel and the payload of
// "cli://event": which session, which turn, the event's number within its
// session, and the event.

#include <cstdint>
#include <string>

#include "tavrix/common/uuid.hpp"
#include "tavrix/host/provider_event.hpp"
#include "tavrix/runtime/chan.hpp"

namespace tavrix::host {

struct EventEnvelope {
  Uuid session_id;
  Uuid turn_id;         // the notices at a turn's end carry that turn's id
  std::uint64_t seq = 0;  // 1, 2, 3, … across all turns of the session
  ProviderEvent event;
  friend bool operator==(const EventEnvelope&, const EventEnvelope&) = default;
};

// {"sessionId":…,"turnId":…,"seq":…,"event":…}, in that order, compact; ids
// in their 36-character lower-case form. Written straight into the text, in
// one pass.
std::string envelope_json(const EventEnvelope& e);

// The host's event channel: unbounded, so a driver never waits for the pump.
using EventSender = rt::Sender<EventEnvelope>;
using EventReceiver = rt::Receiver<EventEnvelope>;

}  // namespace tavrix::host
