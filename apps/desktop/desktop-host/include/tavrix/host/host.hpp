#pragma once
// The desktop host: the one service through which chat sessions run. It
// holds the configuration, the extra environment of CLI children, the
// registry of open sessions and the sending end of the event channel that
// carries every session's events to the pump. It lives, behind the host
// lock, for the life of the program; only a holder of that lock touches it.

#include <memory>
#include <unordered_map>

#include "tavrix/bridge/environment.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/envelope.hpp"
#include "tavrix/host/host_config.hpp"
#include "tavrix/host/relay.hpp"
#include "tavrix/host/session_command.hpp"
#include "tavrix/runtime/task_group.hpp"

namespace tavrix::host {

// A session's entry in the registry. Dropping it drops the only sender of
// the session's command channel, so its driver sees the channel close once
// it has taken what was queued.
struct SessionHandle {
  CommandSender commands;
  // The session's tool-call relay, for sign-out.
  std::shared_ptr<ToolRelay> relay;
  // The session's task group (its driver, its CLI's readers and reaps), so
  // the exit can await the end of the session's teardown. Holding it keeps
  // the group from cancelling what still runs in it; it never blocks.
  std::shared_ptr<rt::TaskGroup> tasks;
};

using SessionRegistry = std::unordered_map<Uuid, SessionHandle>;

struct DesktopHost {
  HostConfig config;
  // Added to every CLI child's environment after the scrub; each session
  // takes its own copy when it opens.
  bridge::EnvPairs extra_env;
  // The shared tool-call sink; every session's relay holds it too.
  std::shared_ptr<ToolCallSink> tool_call_sink;
  SessionRegistry sessions;
  // Every driver holds a clone; the pump holds the receiving end.
  EventSender events;
};

struct CreatedHost {
  DesktopHost host;
  EventReceiver events;  // for the pump
};

// A host with an empty registry and a new unbounded event channel, whose
// receiving end comes back beside it. Cannot fail.
CreatedHost create_host(HostConfig config, std::shared_ptr<ToolCallSink> tool_call_sink, bridge::EnvPairs extra_env);

}  // namespace tavrix::host
