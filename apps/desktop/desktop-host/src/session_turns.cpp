/*
 * Adapts a bridge::CliSession to the SessionTurns interface, so callers drive turns without naming
 * the bridge's session type; the adapter owns the session, which is moved in and lives as long as
 * it does.
 */
#include "tavrix/host/session_turns.hpp"

#include <utility>

namespace tavrix::host {
namespace {

class CliSessionTurns final : public SessionTurns {
 public:
  explicit CliSessionTurns(bridge::CliSession s) : s_(std::move(s)) {}

  bool is_codex() const override { return s_.is_codex(); }
  rt::Task<Result<void, bridge::SessionError>> start_turn(std::string prompt) override {
    return s_.start_turn(std::move(prompt));
  }
  rt::Task<void> interrupt() override { return s_.interrupt(); }
  rt::Task<TurnWait> next_event_or(CommandReceiver& commands) override {
    return bridge::next_event_or(s_, commands);
  }
  // The interface returns nothing here, so the bridge's result is discarded.
  void reap_idle_process() override { (void)s_.reap_idle_process(); }
  std::optional<std::string> current_resume_id() const override { return s_.current_resume_id(); }
  std::optional<std::string> take_pending_violation() override {
    auto v = s_.take_pending_violation();
    if (!v) return std::nullopt;
    // Copied into an owned string, so the caller holds text rather than the bridge's violation
    // value.
    return std::string(bridge::to_text(*v));
  }
  void end_session() override {
    s_.kill_session_process();
    s_.abandon_turn();
  }

 private:
  bridge::CliSession s_;
};

}  // namespace

std::unique_ptr<SessionTurns> cli_session_turns(bridge::CliSession session) {
  return std::make_unique<CliSessionTurns>(std::move(session));
}

}  // namespace tavrix::host
