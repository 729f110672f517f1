/*
 * Runs the turns of one CLI conversation over a child process held in process_. After start_turn
 * succeeds, a caller either awaits next_event until it gives nothing, or drives the same loop by
 * hand: poll_turn, then on NeedLine one line from turn_output passed to deliver. Codex events
 * reach queue_ through admit, which lets the lockdown state drop them or stop the CLI. poll_turn
 * empties the queue before it asks for more output, and the TurnDone it hands out ends the turn.
 */
#include "tavrix/bridge/cli_session.hpp"

#include "tavrix/bridge/classify.hpp"
#include "tavrix/process/child.hpp"

namespace tavrix::bridge {

std::string session_error_text(const SessionError& e) {
  switch (e.kind) {
    case SessionErrorKind::Spawn: return "failed to start the CLI: " + e.detail;
    case SessionErrorKind::Io: return "CLI I/O failed: " + e.detail;
    case SessionErrorKind::NotRunning: return "the CLI process is not running";
    case SessionErrorKind::TurnInProgress: return "a turn is already in progress";
    case SessionErrorKind::Launch:
      return "launch arguments could not be built: " + std::string(launch_error_text(e.launch));
  }
  return "the CLI process is not running";
}

// A provider other than Codex gets ClaudeState. resume_id_ reads the member config_, as the
// parameter is already moved from; this needs config_ declared before resume_id_.
CliSession::CliSession(Provider provider, CliSessionConfig config, EnvPairs extra_env)
    : provider_(provider),
      config_(std::move(config)),
      extra_env_(std::move(extra_env)),
      resume_id_(config_.resume_id),
      cli_(provider == Provider::Codex ? std::variant<ClaudeState, CodexState>(CodexState{})
                                       : std::variant<ClaudeState, CodexState>(ClaudeState{})) {
  last_activity_ = now();
}

SteadyClock::time_point CliSession::now() const { return config_.clock ? config_.clock() : SteadyClock::now(); }

CliSpawnSpec CliSession::spawn_spec(std::vector<std::string> args) const {
  CliSpawnSpec spec;
  spec.program = config_.cli_path;
  spec.args = std::move(args);
  spec.cwd = config_.work_dir;
  spec.env = extra_env_;
  // 16 << 20 is 16777216; the output reader skips a longer line whole and goes on with the next.
  spec.max_line = std::uint64_t{16} << 20;
  spec.start_task = config_.start_task;
  return spec;
}

// Turn state changes only after the provider's start succeeded, so a failed start leaves no turn
// active.
rt::Task<Result<void, SessionError>> CliSession::start_turn(std::string prompt) {
  if (turn_active_) co_return err(SessionError{SessionErrorKind::TurnInProgress, {}});
  reap_idle_process();
  // (Two statements: g++ 12 miscompiles co_await inside a conditional expression.)
  Result<void, SessionError> started;
  if (is_codex()) {
    started = co_await start_codex_turn(std::move(prompt));
  } else {
    started = co_await start_claude_turn(std::move(prompt));
  }
  if (!started) co_return started;
  turn_active_ = true;
  lockdown_.start_turn();
  // Events queued behind the previous turn's TurnDone are still here and would otherwise open this
  // turn.
  queue_.clear();
  last_activity_ = now();
  co_return started;
}

// The two answers are independent: an event may stop the CLI and still be queued. After a stop
// process_ is empty, so poll_turn ends the turn once the queue is drained.
void CliSession::admit(BridgeEvent e) {
  Admission a = accept_event(lockdown_, is_codex(), std::move(e));
  if (a.stop_cli) take_and_kill(process_);
  if (a.queue) queue_.push_back(std::move(*a.queue));
}

CliSession::Step CliSession::poll_turn() {
  for (;;) {
    if (!turn_active_) return Step{Step::NoTurn, std::nullopt};
    if (!queue_.empty()) {
      BridgeEvent e = std::move(queue_.front());
      queue_.pop_front();
      if (std::holds_alternative<event::TurnDone>(e)) {
        // Whatever the same line queued after it belongs to no turn.
        turn_active_ = false;
        last_activity_ = now();
      }
      return Step{Step::Event, std::move(e)};
    }
    // Tested before the missing process below, so that an interrupted turn ends as "interrupted"
    // and not as a crash. Clearing the flag first makes this happen once per interrupt.
    if (auto* codex = std::get_if<CodexState>(&cli_); codex && codex->interrupt_noted) {
      codex->interrupt_noted = false;
      process_.reset();  // killed by the interrupt
      admit(event::TurnDone{std::string("interrupted")});
      continue;
    }
    // The process was killed mid-turn and its error output went with it, hence the empty text. The
    // next pass takes this TurnDone from the queue, so the loop ends.
    if (!process_) {
      queue_.push_back(event::TurnDone{std::string(crash_reason(""))});
      continue;
    }
    return Step{Step::NeedLine, std::nullopt};
  }
}

// Needs a process, which holds right after poll_turn answered NeedLine. The reference is into that
// process and dies with it.
rt::Receiver<std::string>& CliSession::turn_output() noexcept { return output_lines(*process_); }

rt::Task<void> CliSession::deliver(std::optional<std::string> line) {
  if (!line) {
    // The output ended mid-turn: the reason is in the standard-error tail,
    // whose reader may still be a step behind.
    if (process_) co_await wait_stderr_end(*process_, config_.stderr_grace);
    // The snapshot must be taken before take_and_kill empties the slot, or the reason would be
    // lost.
    queue_.push_back(event::TurnDone{std::string(crash_reason(stderr_snapshot()))});
    // A process whose output has ended can serve no turn, even while it is
    // still exiting: until its last descriptor closes, a line written to it
    // is taken and lost, and the next turn would wait for ever.
    take_and_kill(process_);
    co_return;
  }
  if (is_codex()) {
    accept_codex_line(*line);
  } else {
    accept_claude_line(*line);
  }
}

// Loops because a line can yield no event at all. An empty result means that no turn is active, as
// on the call after TurnDone.
rt::Task<std::optional<BridgeEvent>> CliSession::next_event() {
  for (;;) {
    Step step = poll_turn();
    if (step.kind == Step::NoTurn) co_return std::nullopt;
    if (step.kind == Step::Event) co_return std::move(step.event);
    auto line = co_await turn_output().recv();
    co_await deliver(std::move(line));
  }
}

bool CliSession::reap_idle_process() {
  if (turn_active_) return false;
  // Idle time equal to the limit already counts as idle.
  if (now() - last_activity_ < config_.idle_limit) return false;
  if (!process_ || !is_running(*process_)) return false;
  take_and_kill(process_);
  return true;
}

const std::optional<std::string>& CliSession::current_resume_id() const noexcept { return resume_id_; }

// Reading clears the violation, so each is reported once.
std::optional<LockdownViolation> CliSession::take_pending_violation() noexcept {
  return std::exchange(lockdown_.pending_violation, std::nullopt);
}

void CliSession::kill_session_process() noexcept { take_and_kill(process_); }

std::string CliSession::stderr_snapshot() const { return process_ ? stderr_tail_text(*process_) : std::string(); }

// Leaves process_ alone; stopping the CLI is a separate call.
void CliSession::abandon_turn() noexcept {
  turn_active_ = false;
  queue_.clear();
}

}  // namespace tavrix::bridge
