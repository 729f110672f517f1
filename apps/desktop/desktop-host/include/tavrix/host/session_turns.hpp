#pragma once
// What a session's driver needs of its CLI session: start a turn, interrupt
// it, wait for the next command or event, reap an idle process, the notices
// at a turn's end and the kill at the end. The product's form wraps the CLI
// bridge's `CliSession`; the driver's tests give it a scripted one.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "tavrix/bridge/cli_session.hpp"
#include "tavrix/bridge/event.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/host/session_command.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::host {

// A command (index 0; none = the command channel is closed) or the next
// event of the running turn (index 1; none = no turn is active).
using TurnWait = std::variant<std::optional<SessionCommand>, std::optional<bridge::BridgeEvent>>;

class SessionTurns {
 public:
  virtual ~SessionTurns() = default;

  virtual bool is_codex() const = 0;
  // The CLI has its input for a new turn, or why not; a failure leaves the
  // session as it was.
  virtual rt::Task<Result<void, bridge::SessionError>> start_turn(std::string prompt) = 0;
  // Asks the CLI to stop the running turn; nothing without one.
  virtual rt::Task<void> interrupt() = 0;
  // Whichever comes first: a command or the turn's next event. Neither is
  // lost, and when both are ready neither side starves the other.
  virtual rt::Task<TurnWait> next_event_or(CommandReceiver& commands) = 0;
  // Stops a process left idle past the idle limit; never during a turn.
  virtual void reap_idle_process() = 0;
  virtual std::optional<std::string> current_resume_id() const = 0;
  // The reported name of the violation that aborted the turn; taken once.
  virtual std::optional<std::string> take_pending_violation() = 0;
  // Session end: the process is killed and the turn dropped with whatever
  // was queued for it.
  virtual void end_session() = 0;
};

std::unique_ptr<SessionTurns> cli_session_turns(bridge::CliSession session);

}  // namespace tavrix::host
