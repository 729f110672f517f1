#pragma once
// The session driver: the one task of an open session. It takes the
// session's commands one at a time, starts and interrupts turns, forwards
// the running turn's events with the session's sequence numbers, adds the
// notices at a turn's end, stops a CLI process left idle, and at the end
// tears the session down: process, loopback host, run folder, history when
// asked, work folder. It never takes the host lock and never waits for the
// page or the pump.

#include "tavrix/bridge/event.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/host_session.hpp"
#include "tavrix/host/provider_event.hpp"
#include "tavrix/host/session_command.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::host {

// Runs until a Close arrives or the command channel closes, then tears the
// session down. No event is forwarded during the teardown.
rt::Task<void> drive_session(HostSession session, CommandReceiver commands);

// The next seq, then the envelope on the event channel; never waits, and a
// gone pump drops the envelope (the seq stays taken).
void forward_event(HostSession& s, const Uuid& turn_id, ProviderEvent event);

// After a turn's TurnDone was forwarded: the relay refuses the turn's tool
// calls; then Violation (if one aborted the turn), Resumable (if the CLI's
// conversation id is new to the page) and TurnError (if the turn failed).
void finish_turn(HostSession& s, const Uuid& turn_id, const bridge::event::TurnDone& done);

}  // namespace tavrix::host
