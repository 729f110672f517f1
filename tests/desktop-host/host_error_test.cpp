// Every host error's code and message, as the web application reads them.

#include <gtest/gtest.h>

#include "tavrix/bridge/cli_session.hpp"
#include "tavrix/host/host_error.hpp"

namespace tavrix::host {
namespace {

// Two table-driven tests pin what map_host_error makes of each listed error. The first builds
// HostError values by hand and also checks host_error_text. The second starts from a
// bridge::SessionError and sends it through session_failed first, so the bridge's wording is
// checked over the whole path. Both compare a complete CommandFailure, so a row fails when either
// the code or the text changes. This struct serves the first table only; the second declares its
// own.
struct Case {
  HostError error;
  const char* code;
  const char* message;
};

TEST(HostError, EachErrorHasItsCodeAndFixedText) {
  // In the two kinds of SessionFailed row the boolean picks the code: true gives
  // "turn_in_progress", false gives "cli_crashed". Codes are shared, so only the message tells
  // some errors apart, such as UnknownSession and SessionClosed, or MessageTooLong and
  // ContextTooLong.
  const Case cases[] = {
      {host_error::SessionFailed{{true, "a turn is already in progress"}}, "turn_in_progress",
       "a turn is already in progress"},
      {host_error::SessionFailed{{false, "failed to start the CLI: No such file or directory"}}, "cli_crashed",
       "failed to start the CLI: No such file or directory"},
      {host_error::SessionFailed{{false, "launch arguments could not be built: invalid session id"}}, "cli_crashed",
       "launch arguments could not be built: invalid session id"},
      {host_error::UnknownSession{}, "session_closed", "unknown session"},
      {host_error::EmptyMessage{}, "empty_message", "message is empty"},
      {host_error::MessageTooLong{}, "message_too_long", "message is longer than 200000 characters"},
      {host_error::ContextTooLong{}, "message_too_long", "the editor context is longer than 200000 characters"},
      {host_error::SessionClosed{}, "session_closed", "the session is closed"},
      {host_error::TurnRunning{}, "turn_in_progress", "a turn is already in progress"},
      {host_error::InvalidTools{}, "invalid_arguments", "the tool list is empty or malformed"},
      {host_error::PrepareFailed{"invalid path"}, "cli_crashed", "could not prepare the session: invalid path"},
      {host_error::PrepareFailed{"Permission denied"}, "cli_crashed",
       "could not prepare the session: Permission denied"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_error_text(c.error), c.message);
    EXPECT_EQ(map_host_error(c.error), (bridge::CommandFailure{c.code, c.message})) << c.message;
  }
}

TEST(HostError, TheBridgesRefusalToStartATurnKeepsItsText) {
  using bridge::SessionErrorKind;
  // Spawn and Io put their detail after a fixed prefix. The Launch row leaves the detail empty and
  // takes its reason from the LaunchError value instead.
  struct {
    bridge::SessionError error;
    const char* code;
    const char* message;
  } cases[] = {
      {{SessionErrorKind::TurnInProgress, ""}, "turn_in_progress", "a turn is already in progress"},
      {{SessionErrorKind::Spawn, "No such file or directory"}, "cli_crashed",
       "failed to start the CLI: No such file or directory"},
      {{SessionErrorKind::Io, "Broken pipe"}, "cli_crashed", "CLI I/O failed: Broken pipe"},
      {{SessionErrorKind::NotRunning, ""}, "cli_crashed", "the CLI process is not running"},
      {{SessionErrorKind::Launch, "", bridge::LaunchError::InvalidSessionId}, "cli_crashed",
       "launch arguments could not be built: invalid session id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(map_host_error(session_failed(c.error)), (bridge::CommandFailure{c.code, c.message})) << c.message;
  }
}

}  // namespace
}  // namespace tavrix::host
