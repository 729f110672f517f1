/*
 * Turns host requests into commands on a session's channel. Sending a message waits for the
 * session's answer; interrupting and closing wait only until the command is sent. Closing takes
 * the session out of the registry first, so later requests no longer find it, and the teardown
 * then runs in the session's own tasks, which can be awaited separately.
 */
#include "tavrix/host/session_commands.hpp"

#include <utility>

#include "tavrix/host/command_args.hpp"
#include "tavrix/host/open_session.hpp"
#include "tavrix/runtime/oneshot.hpp"

namespace tavrix::host {
namespace {

// The pointer leads into the registry and holds only while that entry stays there.
SessionHandle* find(DesktopHost& host, const Uuid& id) {
  auto it = host.sessions.find(id);
  return it == host.sessions.end() ? nullptr : &it->second;
}

}  // namespace

rt::Task<Result<Uuid, HostError>> send_message(DesktopHost& host, const Uuid& session_id, std::string text,
                                               std::string context) {
  // Checked before the lookup, so bad arguments are reported even for an unknown session.
  if (auto checked = check_send_args(text, context); !checked) co_return err(checked.error());
  SessionHandle* session = find(host, session_id);
  if (!session) co_return err(HostError(host_error::UnknownSession{}));
  // The sending half travels with the command; if the session drops it without an answer, recv
  // below returns empty instead of waiting forever.
  auto reply = rt::oneshot<TurnReply>();
  SessionCommand message = session_command::Send{std::move(text), std::move(context), std::move(reply.first)};
  auto sent = co_await session->commands.send(std::move(message));
  if (!sent) co_return err(HostError(host_error::SessionClosed{}));
  auto answered = co_await reply.second.recv();
  if (!answered) co_return err(HostError(host_error::SessionClosed{}));  // dropped unanswered
  // The answer may itself be an error from the session; it is passed on as it is.
  co_return std::move(*answered);
}

rt::Task<Result<void, HostError>> interrupt_session(DesktopHost& host, const Uuid& session_id) {
  SessionHandle* session = find(host, session_id);
  if (!session) co_return err(HostError(host_error::UnknownSession{}));
  SessionCommand message = session_command::Interrupt{};
  auto sent = co_await session->commands.send(std::move(message));
  if (!sent) co_return err(HostError(host_error::SessionClosed{}));
  co_return Result<void, HostError>{};
}

rt::Task<Result<void, HostError>> close_session(DesktopHost& host, const Uuid& session_id, bool purge_history) {
  // Taken out before the first wait, so a second close of the same id gets UnknownSession rather
  // than sending Close twice.
  auto node = host.sessions.extract(session_id);
  if (node.empty()) co_return err(HostError(host_error::UnknownSession{}));
  SessionHandle session = std::move(node.mapped());
  SessionCommand message = session_command::Close{purge_history};
  (void)co_await session.commands.send(std::move(message));  // a driver already gone is no error
  co_return Result<void, HostError>{};
}

rt::Task<void> sign_out(DesktopHost& host) {
  // Every relay is marked before the first wait, so no session takes new tool calls while others
  // are still being closed.
  for (auto& entry : host.sessions) entry.second.relay->mark_signed_out();
  (void)co_await close_all_sessions(host);  // the teardowns go on after the answer
}

rt::Task<SessionEnds> close_all_sessions(DesktopHost& host) {
  // The registry is emptied in one step before any wait; the loop then walks a map that nobody
  // else can change.
  SessionRegistry sessions = std::exchange(host.sessions, {});
  SessionEnds ends;
  ends.reserve(sessions.size());
  for (auto& entry : sessions) {
    SessionCommand message = session_command::Close{false};
    (void)co_await entry.second.commands.send(std::move(message));
    // Only sessions that have tasks are handed back, so the result can be shorter than the
    // registry was.
    if (entry.second.tasks) ends.push_back(std::move(entry.second.tasks));
  }
  co_return ends;  // the handles, and with them the command senders, go here
}

rt::Task<void> await_session_ends(SessionEnds ends) {
  // Waiting one after another takes as long as the slowest session, since they all wind down at
  // the same time.
  for (const auto& tasks : ends) (void)co_await tasks->wait();  // a session's failure is its own
}

rt::Task<void> close_sessions_on_exit(rt::AsyncLocked<DesktopHost>& host) {
  SessionEnds ends;
  {
    auto locked = co_await host.lock();
    ends = co_await close_all_sessions(*locked);
  }  // released before the wait: the teardowns need nobody's lock
  co_await await_session_ends(std::move(ends));
}

Result<std::uint64_t, bridge::HistoryError> delete_provider_history(const DesktopHost& host, bridge::Provider provider) {
  auto roots = resolve_history_roots(host);
  // Without history roots there is nothing to delete, which counts as success with zero.
  if (!roots) return std::uint64_t{0};
  return bridge::delete_history(provider, *roots, work_base(host.config.cli_root, provider), std::nullopt);
}

}  // namespace tavrix::host
