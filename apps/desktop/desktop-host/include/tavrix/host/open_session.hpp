#pragma once
// Opening a session: everything it will need is made here, under the host
// lock: its id, work folder, tool-call relay, loopback host with its secret,
// for Claude the two launch files, its CLI session and its driver, which
// then runs in the session's task group. No CLI process starts here; the
// driver starts one with the first message.

#include "tavrix/common/result.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/host.hpp"
#include "tavrix/host/host_error.hpp"
#include "tavrix/host/session_open.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::host {

// The history folders of the host's CLIs: the configured override, else the
// per-user defaults; none without a home folder.
std::optional<bridge::HistoryRoots> resolve_history_roots(const DesktopHost& host);

// Registers the new session and gives its id; on failure nothing runs and
// nothing of it is left but what the next start clears. `ex` runs the
// session's tasks.
Result<Uuid, HostError> open_session(DesktopHost& host, const rt::Executor& ex, SessionSpec spec);

}  // namespace tavrix::host
