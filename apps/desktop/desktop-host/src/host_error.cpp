/*
 * Turns host errors into a command failure made of a short code and a readable text.
 * map_host_error picks the code and takes the text from host_error_text. Both visit the variant
 * with one lambda per alternative and no catch-all, so a new alternative does not compile until
 * both handle it.
 */
#include "tavrix/host/host_error.hpp"

#include <type_traits>

#include "tavrix/bridge/cli_session.hpp"
#include "tavrix/host/command_args.hpp"

namespace tavrix::host {
namespace {

// Merges several lambdas into one callable, from which std::visit picks the overload by the
// alternative's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The number comes from the constant that the length check uses, so text and check cannot drift
// apart.
std::string limit_text(std::string_view before) {
  return std::string(before) + std::to_string(kMaxMessageChars) + " characters";
}

}  // namespace

// Keeps only the error's text and whether a turn was in progress; map_host_error later picks the
// code from that flag.
HostError session_failed(const bridge::SessionError& e) {
  return host_error::SessionFailed{
      SessionFailure{e.kind == bridge::SessionErrorKind::TurnInProgress, bridge::session_error_text(e)}};
}

std::string host_error_text(const HostError& e) {
  return std::visit(
      Overloaded{
          [](const host_error::SessionFailed& f) { return f.error.text; },
          [](const host_error::UnknownSession&) { return std::string("unknown session"); },
          [](const host_error::EmptyMessage&) { return std::string("message is empty"); },
          [](const host_error::MessageTooLong&) { return limit_text("message is longer than "); },
          [](const host_error::ContextTooLong&) { return limit_text("the editor context is longer than "); },
          [](const host_error::SessionClosed&) { return std::string("the session is closed"); },
          [](const host_error::TurnRunning&) { return std::string("a turn is already in progress"); },
          [](const host_error::InvalidTools&) { return std::string("the tool list is empty or malformed"); },
          [](const host_error::PrepareFailed& f) { return "could not prepare the session: " + f.io_error; },
      },
      e);
}

// Codes are coarser than texts: an unknown session and a closed one share "session_closed", and a
// context over the limit gives "message_too_long".
bridge::CommandFailure map_host_error(const HostError& e) {
  const char* code = std::visit(
      Overloaded{
          [](const host_error::SessionFailed& f) { return f.error.turn_in_progress ? "turn_in_progress" : "cli_crashed"; },
          [](const host_error::UnknownSession&) { return "session_closed"; },
          [](const host_error::EmptyMessage&) { return "empty_message"; },
          [](const host_error::MessageTooLong&) { return "message_too_long"; },
          [](const host_error::ContextTooLong&) { return "message_too_long"; },
          [](const host_error::SessionClosed&) { return "session_closed"; },
          [](const host_error::TurnRunning&) { return "turn_in_progress"; },
          [](const host_error::InvalidTools&) { return "invalid_arguments"; },
          [](const host_error::PrepareFailed&) { return "cli_crashed"; },
      },
      e);
  return bridge::CommandFailure{code, host_error_text(e)};
}

}  // namespace tavrix::host
