#include "tavrix/host/driver.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "tavrix/bridge/launch.hpp"
#include "tavrix/runtime/blocking.hpp"
#include "tavrix/runtime/timeout.hpp"

namespace tavrix::host {
namespace {

using session_command::Close;
using session_command::Interrupt;
using session_command::Send;

// The code of a CLI session that stopped working under its driver.
constexpr const char* kDriverFailedCode = "cli_crashed";

void answer(Send& send, TurnReply reply) {
  (void)std::move(send.reply).send(std::move(reply));  // nobody waiting any more: the turn runs all the same
}

// A Send while idle: the prompt, a new turn id, the relay's gate opened,
// then the CLI gets its input. The reply goes before any event is read.
rt::Task<void> start_turn(HostSession& s, Send& send, std::optional<Uuid>& turn) {
  std::string prompt =
      bridge::build_prompt(s.cli_session->is_codex(), s.first_turn, s.instructions, send.context, send.text);
  const Uuid turn_id = new_uuid_v4();
  s.tools->begin_turn(turn_id);
  auto started = co_await s.cli_session->start_turn(std::move(prompt));
  if (started) {
    s.first_turn = false;
    turn = turn_id;
    answer(send, TurnReply(turn_id));
  } else {
    s.tools->end_turn();
    answer(send, TurnReply(err(session_failed(started.error()))));
  }
}

// The session's life until a Close or the channel's end; gives the Close's
// purge flag (false when the channel ended). `turn` is the running turn.
rt::Task<bool> run_session(HostSession& s, CommandReceiver& commands, std::optional<Uuid>& turn) {
  for (;;) {
    if (!turn) {
      auto waited = co_await rt::with_timeout(s.idle_tick, commands.recv());
      if (!waited) {
        s.cli_session->reap_idle_process();
        continue;
      }
      std::optional<SessionCommand> command = std::move(*waited);
      if (!command) co_return false;
      if (auto* send = std::get_if<Send>(&*command)) {
        co_await start_turn(s, *send, turn);
      } else if (auto* close = std::get_if<Close>(&*command)) {
        co_return close->purge_history;
      }  // an Interrupt while idle: nothing to stop
      continue;
    }

    TurnWait next = co_await s.cli_session->next_event_or(commands);
    if (next.index() == 0) {
      auto& command = std::get<0>(next);
      if (!command) co_return false;
      if (auto* send = std::get_if<Send>(&*command)) {
        answer(*send, TurnReply(err(HostError(host_error::TurnRunning{}))));
      } else if (std::holds_alternative<Interrupt>(*command)) {
        co_await s.cli_session->interrupt();
      } else {
        co_return std::get<Close>(*command).purge_history;
      }
      continue;
    }
    auto& event = std::get<1>(next);
    if (!event) {  // the CLI session has no turn any more
      s.tools->end_turn();
      turn.reset();
      continue;
    }
    if (const auto* done = std::get_if<bridge::event::TurnDone>(&*event)) {
      const bridge::event::TurnDone ended = *done;
      const Uuid turn_id = *turn;
      turn.reset();
      forward_event(s, turn_id, provider_event::Bridge{std::move(*event)});
      finish_turn(s, turn_id, ended);
    } else {
      forward_event(s, *turn, provider_event::Bridge{std::move(*event)});
    }
  }
}

void remove_tree(const std::filesystem::path& p) noexcept {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);  // an error leaves it for the next start's clean-up
}

void delete_session_history(const HostSession& s) noexcept {
  try {
    const auto& scope = *s.history_scope;
    (void)bridge::delete_history(s.provider, scope.roots, scope.work_base, scope.work_dir);
  } catch (...) {  // the count and any failure are nobody's business at close
  }
}

// The orderly end: nothing of the session is left running or on disk.
rt::Task<void> tear_down(HostSession& s, bool purge_history) {
  s.cli_session->end_session();
  s.tools->end_turn();
  co_await s.tools->stop();
  auto remove_run = [&s] { remove_tree(s.run_dir); };
  co_await rt::blocking(remove_run);
  if (purge_history && s.history_scope) {
    auto purge = [&s] { delete_session_history(s); };
    co_await rt::blocking(purge);
  }
}

// The end when the session's own task can wait for nothing any more (its
// group was cancelled): the same steps without waiting; the loopback host
// is aborted when its handle goes.
void tear_down_at_once(HostSession& s) noexcept {
  s.cli_session->end_session();
  s.tools->end_turn();
  s.tools.reset();
  remove_tree(s.run_dir);
}

}  // namespace

void forward_event(HostSession& s, const Uuid& turn_id, ProviderEvent event) {
  ++s.seq;
  (void)s.events.try_send(EventEnvelope{s.session_id, turn_id, s.seq, std::move(event)});
}

void finish_turn(HostSession& s, const Uuid& turn_id, const bridge::event::TurnDone& done) {
  s.tools->end_turn();
  if (auto violation = s.cli_session->take_pending_violation())
    forward_event(s, turn_id, provider_event::Violation{std::move(*violation)});
  if (auto resume_id = s.cli_session->current_resume_id(); resume_id && resume_id != s.last_resume_id) {
    s.last_resume_id = resume_id;
    forward_event(s, turn_id, provider_event::Resumable{std::move(*resume_id)});
  }
  if (done.error) forward_event(s, turn_id, provider_event::TurnError{*done.error});
}

rt::Task<void> drive_session(HostSession session, CommandReceiver commands) {
  const rt::Executor ex = co_await boost::asio::this_coro::executor;
  std::optional<Uuid> turn;
  bool purge_history = false;
  bool failed = false;
  try {
    purge_history = co_await run_session(session, commands, turn);
  } catch (...) {
    failed = true;  // cancelled with its group, or its CLI session threw: this session ends, nothing else
  }
  if (failed && turn) forward_event(session, *turn, provider_event::TurnError{kDriverFailedCode});
  bool orderly = true;
  try {
    co_await tear_down(session, purge_history && !failed);
  } catch (...) {
    orderly = false;
  }
  if (!orderly) tear_down_at_once(session);
  { CommandReceiver gone = std::move(commands); }  // queued commands go; a Send's reply unanswered
  std::shared_ptr<rt::TaskGroup> tasks = std::move(session.tasks);
  { HostSession gone = std::move(session); }  // the work folder goes with it, last
  // The group goes once this task has ended: dropping it cancels what still
  // runs in it, which must not be this task.
  if (tasks) {
    auto let_go = [tasks = std::move(tasks)] {};
    boost::asio::post(ex, std::move(let_go));
  }
}

}  // namespace tavrix::host
