#pragma once
// The bridge's side of one chat session: which CLI it drives, its CLI
// process, the turn that runs, the accepted events of that turn, and the
// CLI's own conversation id, so a later process resumes the conversation.
//
// Claude runs as one long-lived process per session fed one JSON user line
// per turn, restarted with "--resume" when it is gone; Codex gets a new
// process per turn with the prompt on its standard input.
//
// One owner (the session's driver task) uses it, one operation at a time,
// on the runtime's loop; it has no lock. The process's reader tasks touch
// only the line channel and the standard-error tail.
//
// A driver, in short:
//   idle:   with_timeout(idle_tick, commands.recv()); on time-out
//           reap_idle_process(); a Send builds the prompt (build_prompt) and
//           calls start_turn; an Interrupt does nothing.
//   turn:   next_event_or(session, commands) gives a command or the next
//           event; Interrupt calls interrupt(); a TurnDone ends the turn,
//           then take_pending_violation() and current_resume_id() give the
//           end-of-turn notices; "none" (no turn) means idle again.
//   end:    kill_session_process(), abandon_turn().

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "tavrix/bridge/cli_process.hpp"
#include "tavrix/bridge/codex_parser.hpp"
#include "tavrix/bridge/environment.hpp"
#include "tavrix/bridge/event.hpp"
#include "tavrix/bridge/launch.hpp"
#include "tavrix/bridge/lockdown.hpp"
#include "tavrix/bridge/provider.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/runtime/chan.hpp"
#include "tavrix/runtime/select.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::bridge {

using SteadyClock = std::chrono::steady_clock;

// The launch configuration of one session, built when it opens.
struct CliSessionConfig {
  std::filesystem::path cli_path;  // from the readiness probe
  std::filesystem::path work_dir;
  McpServerSpec mcp;
  std::optional<std::string> model;
  std::optional<std::string> resume_id;  // the conversation to continue
  std::optional<std::filesystem::path> system_prompt_file;  // Claude: instructions.md
  std::optional<std::filesystem::path> mcp_config_file;     // Claude: mcp.json
  SteadyClock::duration idle_limit = std::chrono::seconds(600);
  // Codex: the probe saw the goals feature listed (ProviderStatus::codex_goals).
  bool codex_disable_goals = false;
  // When the output ends mid-turn, how long the standard-error tail may still
  // take to reach its end before the crash is classified from it.
  SteadyClock::duration stderr_grace = std::chrono::milliseconds(500);
  // The monotonic clock of the idle check; the steady clock when empty.
  std::function<SteadyClock::time_point()> clock;
  // Where each process's reader tasks run: the session's task group
  // (in_group); detached when empty.
  TaskStarter start_task;
};

enum class SessionErrorKind : std::uint8_t { Spawn, Io, NotRunning, TurnInProgress, Launch };

// Why a turn could not start. `detail` is the start or I/O failure's text.
struct SessionError {
  SessionErrorKind kind;
  std::string detail;
  LaunchError launch = LaunchError::InvalidPath;  // for Launch
};

// "failed to start the CLI: …", "CLI I/O failed: …", "the CLI process is not
// running", "a turn is already in progress", "launch arguments could not be
// built: …".
std::string session_error_text(const SessionError& e);

class CliSession {
 public:
  // Starts no process.
  CliSession(Provider provider, CliSessionConfig config, EnvPairs extra_env);
  CliSession(CliSession&&) noexcept = default;
  CliSession& operator=(CliSession&&) noexcept = default;
  ~CliSession() = default;

  Provider provider() const noexcept { return provider_; }
  bool is_codex() const noexcept { return provider_ == Provider::Codex; }
  bool turn_active() const noexcept { return turn_active_; }
  const CliSessionConfig& config() const noexcept { return config_; }

  // Hands the CLI its input for a new turn (Claude: starting or restarting
  // the process when needed; Codex: a new process). Nothing from the CLI is
  // awaited. A failure leaves the turn state as it was.
  rt::Task<Result<void, SessionError>> start_turn(std::string prompt);

  // Asks the CLI to stop the running turn (Claude: an interrupt request line;
  // Codex: the process is killed). Nothing without a turn or a running
  // process; failures are ignored. The turn ends with its TurnDone.
  rt::Task<void> interrupt();

  // The next accepted event of the running turn, waiting for the CLI as
  // needed; none when no turn is active. Handing out a TurnDone ends the
  // turn. Cancellable: a cancelled wait takes no line.
  rt::Task<std::optional<BridgeEvent>> next_event();

  // Stops a process left idle for the idle limit or longer; true if it did.
  bool reap_idle_process();

  // Claude: the last session id the CLI reported; Codex: the thread id of
  // the last turn that ended without an error. Both start as resume_id.
  const std::optional<std::string>& current_resume_id() const noexcept;

  // The violation that aborted the turn, if any; taken once.
  std::optional<LockdownViolation> take_pending_violation() noexcept;

  // The process, if any, is taken out and killed.
  void kill_session_process() noexcept;
  // The standard-error tail of the current process; empty without one.
  std::string stderr_snapshot() const;
  // Session end: the turn is dropped with whatever was queued for it.
  void abandon_turn() noexcept;

  // --- The steps of next_event, for a caller that waits on its own
  // channels beside the CLI's output (see next_event_or).
  struct Step {
    enum Kind : std::uint8_t { Event, NeedLine, NoTurn } kind;
    std::optional<BridgeEvent> event;  // for Event
  };
  // Without waiting: an event that is ready, NeedLine when the next one
  // must come from the CLI's output, or NoTurn.
  Step poll_turn();
  // After NeedLine, until the next call on the session: the line channel.
  rt::Receiver<std::string>& turn_output() noexcept;
  // A line taken from turn_output(), or none when it ended (the crash path,
  // which may wait up to stderr_grace for the standard-error tail).
  rt::Task<void> deliver(std::optional<std::string> line);

  // The process slot, for tests and the host's diagnostics.
  const std::optional<CliProcess>& process() const noexcept { return process_; }

 private:
  struct ClaudeState {
    std::uint64_t interrupt_counter = 0;
  };
  struct CodexState {
    CodexParserState parser;
    std::optional<std::string> pending_thread_id;
    bool interrupt_noted = false;
  };

  SteadyClock::time_point now() const;
  CliSpawnSpec spawn_spec(std::vector<std::string> args) const;
  rt::Task<Result<void, SessionError>> start_claude_turn(std::string prompt);
  Result<void, SessionError> start_claude(const rt::Executor& ex);
  rt::Task<Result<void, SessionError>> start_codex_turn(std::string prompt);
  void admit(BridgeEvent e);
  void accept_claude_line(std::string_view line);
  void accept_codex_line(std::string_view line);

  Provider provider_;
  CliSessionConfig config_;
  EnvPairs extra_env_;
  std::optional<CliProcess> process_;
  std::optional<std::string> resume_id_;  // claude_session_id / thread_id
  std::variant<ClaudeState, CodexState> cli_;
  TurnLockdown lockdown_;
  std::deque<BridgeEvent> queue_;
  SteadyClock::time_point last_activity_;
  bool turn_active_ = false;
  bool commands_first_ = false;  // alternates in next_event_or

  template <class C>
  friend rt::Task<std::variant<std::optional<C>, std::optional<BridgeEvent>>> next_event_or(
      CliSession& s, rt::Receiver<C>& commands);
};

// The Claude user line: {"type":"user","message":{"role":"user","content":<prompt>}}.
std::string claude_user_line(std::string_view prompt);
// {"type":"control_request","request_id":"req_int_<n>","request":{"subtype":"interrupt"}}.
std::string claude_interrupt_line(std::uint64_t n);

// What a session driver waits on while a turn runs: the next command on its
// channel (index 0; none = the channel is closed) or the next event of the
// turn (index 1; none = no turn is active), whichever is ready first. When
// both are ready the two take turns, so neither a stream of commands nor
// one of events starves the other. Nothing is lost when the command wins:
// a line is taken from the CLI only when it is delivered.
template <class C>
rt::Task<std::variant<std::optional<C>, std::optional<BridgeEvent>>> next_event_or(CliSession& s,
                                                                                   rt::Receiver<C>& commands) {
  using Out = std::variant<std::optional<C>, std::optional<BridgeEvent>>;
  for (;;) {
    s.commands_first_ = !s.commands_first_;
    const bool commands_first = s.commands_first_;
    if (commands_first) {
      if (auto c = commands.try_recv()) co_return Out(std::in_place_index<0>, std::move(c));
      if (commands.is_ended()) co_return Out(std::in_place_index<0>, std::nullopt);
    }
    CliSession::Step step = s.poll_turn();
    if (step.kind == CliSession::Step::NoTurn) co_return Out(std::in_place_index<1>, std::nullopt);
    if (step.kind == CliSession::Step::Event) co_return Out(std::in_place_index<1>, std::move(step.event));
    std::optional<std::string> line;
    if (commands_first) {
      auto got = co_await rt::recv_first(commands, s.turn_output());
      if (got.index() == 0) co_return Out(std::in_place_index<0>, std::move(std::get<0>(got)));
      line = std::move(std::get<1>(got));
    } else {
      auto got = co_await rt::recv_first(s.turn_output(), commands);
      if (got.index() == 1) co_return Out(std::in_place_index<0>, std::move(std::get<1>(got)));
      line = std::move(std::get<0>(got));
    }
    co_await s.deliver(std::move(line));
  }
}

}  // namespace tavrix::bridge
