#include "tavrix/host/pump.hpp"

namespace tavrix::host {

rt::Task<void> pump_events(EventEmitter emit, EventReceiver events) {
  for (;;) {
    std::optional<EventEnvelope> next = co_await events.recv();
    if (!next) co_return;  // every sender is gone
    // One envelope's failure loses that envelope, never the pump: the page
    // would hear nothing more of any session.
    try {
      emit(kEventName, envelope_json(*next));
    } catch (...) {
    }
  }
}

}  // namespace tavrix::host
