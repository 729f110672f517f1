#pragma once
// The work of the session commands, done by a holder of the host lock: each
// hands one command to a session's driver and never touches the session's
// process, files or loopback host itself. Only `send_message` waits for the
// driver (for the turn's start); the others wait only for room in a
// session's command channel.

#include <cstdint>
#include <string>

#include "tavrix/bridge/history.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/host.hpp"
#include "tavrix/host/host_error.hpp"
#include "tavrix/runtime/task.hpp"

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
// Takes every session out of the registry and asks each to close, keeping
// its CLI history; cannot fail.
rt::Task<void> close_all_sessions(DesktopHost& host);

// The CLI history of every session of `provider` (blocking file work); 0
// when no history folders can be found.
Result<std::uint64_t, bridge::HistoryError> delete_provider_history(const DesktopHost& host, bridge::Provider provider);

}  // namespace tavrix::host
