#pragma once
// The messages of a session's command channel: the session commands hand
// one to the session's driver, which takes them one at a time.

#include <cstddef>
#include <string>
#include <variant>

#include "tavrix/common/result.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/host_error.hpp"
#include "tavrix/runtime/chan.hpp"
#include "tavrix/runtime/oneshot.hpp"

namespace tavrix::host {

// How many commands a session's channel holds before a sender waits.
inline constexpr std::size_t kCommandQueue = 8;

// The driver's answer to a message: the new turn's id, or why no turn
// started (TurnRunning, SessionFailed). A reply dropped unanswered means the
// session is closed.
using TurnReply = Result<Uuid, HostError>;

namespace session_command {

// A user message: start a turn with it.
struct Send {
  std::string text;
  std::string context;
  rt::OneshotSender<TurnReply> reply;
};
// Stop the running turn; nothing when no turn runs.
struct Interrupt {};
// End the session; with `purge_history` its CLI history goes too.
struct Close {
  bool purge_history = false;
};

}  // namespace session_command

using SessionCommand = std::variant<session_command::Send, session_command::Interrupt, session_command::Close>;

using CommandSender = rt::Sender<SessionCommand>;
using CommandReceiver = rt::Receiver<SessionCommand>;

// A session's command channel: bounded at `kCommandQueue`.
inline std::pair<CommandSender, CommandReceiver> command_channel() {
  return rt::channel<SessionCommand>(kCommandQueue);
}

}  // namespace tavrix::host
