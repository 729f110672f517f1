#pragma once
// What a session's driver needs of the session's tool side: the turn gate of
// its relay (tool calls are taken only while a turn runs) and the stop of its
// loopback host at the end. The product's form holds the relay and the
// loopback host; the driver's tests give a recording one.

#include "tavrix/common/uuid.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::host {

class SessionTools {
 public:
  virtual ~SessionTools() = default;
  // From here on, tool calls of `turn_id` are taken.
  virtual void begin_turn(const Uuid& turn_id) = 0;
  // From here on, every tool call is refused.
  virtual void end_turn() = 0;
  // Stops the loopback host: the requests being answered may finish for a
  // short grace time, then it is aborted (waiting calls unwind); its secret
  // file goes. Nothing of it runs afterwards.
  virtual rt::Task<void> stop() = 0;
};

}  // namespace tavrix::host
