#pragma once
// HostSession: everything of one open session but its registry entry. Built
// when the session opens and moved into the session's driver, its only user
// from then on, so it needs no lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tavrix/bridge/history.hpp"
#include "tavrix/bridge/provider.hpp"
#include "tavrix/bridge/session_files.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/envelope.hpp"
#include "tavrix/host/session_tools.hpp"
#include "tavrix/host/session_turns.hpp"
#include "tavrix/runtime/task_group.hpp"

namespace tavrix::host {

// What the deletion of one session's CLI history needs.
struct HistoryScope {
  bridge::HistoryRoots roots;
  std::filesystem::path work_base;  // the provider's "work" folder
  std::filesystem::path work_dir;   // this session's folder in it
};

struct HostSession {
  explicit HostSession(EventSender events_to_page) : events(std::move(events_to_page)) {}

  // First, so it is released last: after the CLI session working in it.
  std::optional<bridge::WorkDir> work_dir;
  Uuid session_id;
  bridge::Provider provider = bridge::Provider::Claude;
  std::unique_ptr<SessionTurns> cli_session;
  // The relay's turn gate and the loopback host.
  std::unique_ptr<SessionTools> tools;
  std::filesystem::path run_dir;  // removed at the end
  std::string instructions;
  std::optional<HistoryScope> history_scope;  // absent: no history roots
  std::optional<std::string> last_resume_id;  // the id last announced
  std::chrono::nanoseconds idle_tick{std::chrono::seconds(300)};
  EventSender events;
  std::uint64_t seq = 0;  // the seq of the last envelope made
  bool first_turn = true;
  // The session's task group, which the driver runs in: kept by the driver
  // and let go only once it has ended.
  std::shared_ptr<rt::TaskGroup> tasks;
};

}  // namespace tavrix::host
