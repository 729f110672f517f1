#include "tavrix/bridge/cli_session.hpp"
#include "tavrix/process/child.hpp"

namespace tavrix::bridge {

rt::Task<Result<void, SessionError>> CliSession::start_codex_turn(std::string prompt) {
  const rt::Executor ex = co_await rt::this_executor();
  CodexState& codex = std::get<CodexState>(cli_);
  take_and_kill(process_);
  codex.interrupt_noted = false;
  codex.pending_thread_id.reset();

  CodexLaunch launch;
  launch.work_dir = config_.work_dir;
  launch.mcp = config_.mcp;
  launch.model = config_.model;
  launch.resume_id = resume_id_;
  launch.prompt = prompt;
  launch.disable_goals = config_.codex_disable_goals;
  auto args = codex_exec_args(launch);
  if (!args) co_return err(SessionError{SessionErrorKind::Launch, {}, args.error()});
  auto spawned = spawn_cli(ex, spawn_spec(std::move(args).value()));
  if (!spawned)
    co_return err(SessionError{SessionErrorKind::Spawn, std::string(process::to_text(spawned.error()))});
  CliProcess child = std::move(spawned).value();
  auto written = co_await write_stdin_line(child, prompt);
  // On failure the new child is dropped, and so killed; the slot stays empty.
  if (!written) co_return err(SessionError{SessionErrorKind::Io, std::move(written.error().text)});
  close_stdin(child);  // the CLI reads the end of its input after the prompt
  process_ = std::move(child);
  std::get<CodexState>(cli_).parser.clear();
  co_return Result<void, SessionError>{};
}

void CliSession::accept_codex_line(std::string_view line) {
  CodexState& codex = std::get<CodexState>(cli_);
  BridgeEvents events = parse_codex_line(codex.parser, line);
  for (const auto& e : events) {
    if (const auto* s = std::get_if<event::Session>(&e)) {
      codex.pending_thread_id = s->id;
    } else if (const auto* done = std::get_if<event::TurnDone>(&e); done && !done->error) {
      // A thread becomes the one to resume only once a turn of it succeeded.
      if (codex.pending_thread_id) resume_id_ = std::exchange(codex.pending_thread_id, std::nullopt);
    }
  }
  for (auto& e : events) admit(std::move(e));
}

}  // namespace tavrix::bridge
