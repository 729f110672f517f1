#include <limits>

#include "tavrix/bridge/claude_parser.hpp"
#include "tavrix/bridge/cli_session.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/process/child.hpp"

namespace tavrix::bridge {

std::string claude_user_line(std::string_view prompt) {
  // A fixed template around the prompt's JSON string keeps the member order.
  std::string line = R"({"type":"user","message":{"role":"user","content":)";
  json::append_string(line, prompt);
  line += "}}";
  return line;
}

std::string claude_interrupt_line(std::uint64_t n) {
  return R"({"type":"control_request","request_id":"req_int_)" + std::to_string(n) +
         R"(","request":{"subtype":"interrupt"}})";
}

Result<void, SessionError> CliSession::start_claude(const rt::Executor& ex) {
  ClaudeLaunch launch;
  launch.mcp = config_.mcp;
  launch.model = config_.model;
  launch.resume_id = resume_id_;
  launch.system_prompt_file = config_.system_prompt_file;
  launch.mcp_config_file = config_.mcp_config_file;
  auto args = claude_args(launch);
  if (!args) return err(SessionError{SessionErrorKind::Launch, {}, args.error()});
  auto spawned = spawn_cli(ex, spawn_spec(std::move(args).value()));
  if (!spawned) return err(SessionError{SessionErrorKind::Spawn, std::string(process::to_text(spawned.error()))});
  // The process that was there, if any, is dropped and so killed.
  process_ = std::move(spawned).value();
  return {};
}

rt::Task<Result<void, SessionError>> CliSession::start_claude_turn(std::string prompt) {
  const rt::Executor ex = co_await rt::this_executor();
  if (!process_ || !is_running(*process_)) {
    if (auto s = start_claude(ex); !s) co_return s;
  }
  const std::string line = claude_user_line(prompt);
  if (!process_) co_return err(SessionError{SessionErrorKind::NotRunning, {}});
  // No time limit: a CLI that stops reading stalls the turn, as it would
  // stall any other; its exit is bounded elsewhere.
  auto written = co_await write_stdin_line(*process_, line);
  if (written) co_return Result<void, SessionError>{};
  if (written.error().kind != StdinErrorKind::broken_pipe)
    co_return err(SessionError{SessionErrorKind::Io, std::move(written.error().text)});
  // The process is taken to be gone: start another and write the line once more.
  kill_process(*process_);
  if (auto s = start_claude(ex); !s) co_return s;
  if (!process_) co_return err(SessionError{SessionErrorKind::NotRunning, {}});
  auto again = co_await write_stdin_line(*process_, line);
  if (!again) co_return err(SessionError{SessionErrorKind::Io, std::move(again.error().text)});
  co_return Result<void, SessionError>{};
}

void CliSession::accept_claude_line(std::string_view line) {
  BridgeEvents events = parse_claude_line(line);
  for (const auto& e : events) {
    if (const auto* s = std::get_if<event::Session>(&e)) resume_id_ = s->id;
  }
  for (auto& e : events) admit(std::move(e));
}

rt::Task<void> CliSession::interrupt() {
  if (!turn_active_ || !process_ || !is_running(*process_)) co_return;
  if (auto* claude = std::get_if<ClaudeState>(&cli_)) {
    const std::uint64_t n = claude->interrupt_counter;
    if (n != std::numeric_limits<std::uint64_t>::max()) claude->interrupt_counter = n + 1;
    auto written = co_await write_stdin_line(*process_, claude_interrupt_line(n));
    (void)written;
    co_return;
  }
  std::get<CodexState>(cli_).interrupt_noted = true;
  kill_process(*process_);
}

}  // namespace tavrix::bridge
