// Any bytes, split into lines, through one Codex parser state and the lockdown
// check.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "tavrix/bridge/codex_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrix::bridge;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CodexParserState state;
  TurnLockdown lockdown;
  std::set<std::string> reported;
  while (true) {
    const auto nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    const BridgeEvents events = parse_codex_line(state, line);
    fuzz::check_events(lockdown, true, events);
    // A call is reported as a ToolUse once per turn.
    for (const auto& e : events) {
      if (const auto* use = std::get_if<event::ToolUse>(&e)) fuzz::require(reported.insert(use->id).second);
    }
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  return 0;
}
