#pragma once
// The work of the session commands, done by a holder of the host lock: each
// hands one command to a session's driver and never touches the session's
// process, files or loopback host itself. Only `send_message` waits for the
// driver (for the turn's start); the others wait only for room in a
// session's command channel.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tavrix/bridge/history.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/host.hpp"
#include "tavrix/host/host_error.hpp"
#include "tavrix/runtime/mutex.hpp"
#include "tavrix/runtime/task.hpp"
#include "tavrix/runtime/task_group.hpp"

namespace tavrix::host {

// The checks of the message, the lookup, then the driver's answer: the new
// turn's id, TurnRunning or SessionFailed.
rt::Task<Result<Uuid, HostError>> send_message(DesktopHost& host, const Uuid& session_id, std::string text,
                                               std::string context);
// Handed over, not awaited; an idle session ignores it.
rt::Task<Result<void, HostError>> interrupt_session(DesktopHost& host, const Uuid& session_id);
// The session leaves the registry at once; its driver tears it down after.
rt::Task<Result<void, HostError>> close_session(DesktopHost& host, const Uuid& session_id, bool purge_history);
// Every relay refuses from now on, then every session is closed.
rt::Task<void> sign_out(DesktopHost& host);
// The task groups of closed sessions: what lets a caller that does not hold
// the host lock await the end of their teardowns.
using SessionEnds = std::vector<std::shared_ptr<rt::TaskGroup>>;

// Takes every session out of the registry and asks each to close, keeping
// its CLI history; cannot fail. Waits only for room in the command
// channels; what it gives back lets a caller await the teardowns.
rt::Task<SessionEnds> close_all_sessions(DesktopHost& host);

// Until every task of those sessions has ended: the CLI processes killed and
// reaped, the loopback hosts stopped, the folders removed.
rt::Task<void> await_session_ends(SessionEnds ends);

// The exit's close-all: the host lock, every session closed, the lock
// released, then the wait for the sessions' teardowns, so no CLI outlives
// the program and no session folder is left behind. Never waits for the
// page; its caller bounds it.
rt::Task<void> close_sessions_on_exit(rt::AsyncLocked<DesktopHost>& host);

// The CLI history of every session of `provider` (blocking file work); 0
// when no history folders can be found.
Result<std::uint64_t, bridge::HistoryError> delete_provider_history(const DesktopHost& host, bridge::Provider provider);

}  // namespace tavrix::host
