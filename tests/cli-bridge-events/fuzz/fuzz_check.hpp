#pragma once
// What every fuzzed line must give: events whose JSON form is valid UTF-8 and
// valid JSON, and a tool-use input that is itself valid JSON.

#include <boost/json/parse.hpp>

#include <cstdlib>
#include <system_error>

#include "tavrix/bridge/event.hpp"
#include "tavrix/bridge/lockdown.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge::fuzz {

inline void require(bool ok) {
  if (!ok) std::abort();
}

inline void require_json(std::string_view text) {
  require(utf8::is_valid(text));
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = 4096;
  (void)boost::json::parse(text, ec, {}, opts);
  require(!ec);
}

inline void check_events(TurnLockdown& lockdown, bool is_codex, const BridgeEvents& events) {
  for (const auto& e : events) {
    require_json(to_json(e));
    if (const auto* use = std::get_if<event::ToolUse>(&e)) require_json(use->input);
    const Admission a = accept_event(lockdown, is_codex, e);
    if (a.queue) require_json(to_json(*a.queue));
    require(!a.stop_cli || lockdown.pending_violation.has_value());
  }
}

}  // namespace tavrix::bridge::fuzz
