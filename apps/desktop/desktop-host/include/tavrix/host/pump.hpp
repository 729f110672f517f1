#pragma once
// The event pump: the one reader of the host's event channel, which emits
// every envelope to the web application as "cli://event".

#include <functional>
#include <string>
#include <string_view>

#include "tavrix/host/envelope.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::host {

inline constexpr std::string_view kEventName = "cli://event";

// Sends one event to every page that listens; called on the runtime's
// thread, so it must only post to the UI thread, never wait for it.
using EventEmitter = std::function<void(std::string_view event_name, std::string payload_json)>;

// Takes each envelope off `events` in order, writes its JSON form and emits
// it. A failure with one envelope (its text cannot be written, the emitter
// throws) loses that envelope only: nothing is reported and the pump goes on.
// Ends once every sender is gone and the channel is drained.
rt::Task<void> pump_events(EventEmitter emit, EventReceiver events);

}  // namespace tavrix::host
