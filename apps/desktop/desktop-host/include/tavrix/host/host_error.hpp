#pragma once
// The error of every session operation of the host, its fixed display texts
// and the command error that the web application receives for it.

#include <string>
#include <variant>

#include "tavrix/bridge/command_failure.hpp"

namespace tavrix::bridge {
struct SessionError;
}

namespace tavrix::host {

// What the host keeps of the CLI bridge's refusal to start a turn: the
// refusal's own display text, and whether it was the bridge's "a turn is
// already in progress" (the only one the web application tells apart).
struct SessionFailure {
  bool turn_in_progress = false;
  std::string text;
  friend bool operator==(const SessionFailure&, const SessionFailure&) = default;
};

namespace host_error {

// The CLI bridge refused to start a turn.
struct SessionFailed {
  SessionFailure error;
  friend bool operator==(const SessionFailed&, const SessionFailed&) = default;
};
// No registered session has the given id.
struct UnknownSession {
  friend bool operator==(const UnknownSession&, const UnknownSession&) = default;
};
// The message is empty after trimming white space.
struct EmptyMessage {
  friend bool operator==(const EmptyMessage&, const EmptyMessage&) = default;
};
// The message is over the character limit.
struct MessageTooLong {
  friend bool operator==(const MessageTooLong&, const MessageTooLong&) = default;
};
// The editor context is over the character limit.
struct ContextTooLong {
  friend bool operator==(const ContextTooLong&, const ContextTooLong&) = default;
};
// The session's driver takes no commands any more, or dropped its reply.
struct SessionClosed {
  friend bool operator==(const SessionClosed&, const SessionClosed&) = default;
};
// A message reached a driver while a turn of that session runs.
struct TurnRunning {
  friend bool operator==(const TurnRunning&, const TurnRunning&) = default;
};
// The tool list of a session being opened is empty or malformed.
struct InvalidTools {
  friend bool operator==(const InvalidTools&, const InvalidTools&) = default;
};
// A folder, a file or the listener of a session being opened could not be
// prepared; `io_error` is the failure's own text.
struct PrepareFailed {
  std::string io_error;
  friend bool operator==(const PrepareFailed&, const PrepareFailed&) = default;
};

}  // namespace host_error

using HostError =
    std::variant<host_error::SessionFailed, host_error::UnknownSession, host_error::EmptyMessage,
                 host_error::MessageTooLong, host_error::ContextTooLong, host_error::SessionClosed,
                 host_error::TurnRunning, host_error::InvalidTools, host_error::PrepareFailed>;

// SessionFailed of the CLI bridge's refusal to start a turn.
HostError session_failed(const bridge::SessionError& e);

// "unknown session", "message is empty", "could not prepare the session: …"
// and so on; a failed session start gives the bridge's own text.
std::string host_error_text(const HostError& e);

// The command error of `e`: its code ("session_closed", "empty_message",
// "message_too_long", "turn_in_progress", "invalid_arguments" or
// "cli_crashed") and its display text as the message.
bridge::CommandFailure map_host_error(const HostError& e);

}  // namespace tavrix::host
