// Any bytes, split into lines, through the Claude parser and the lockdown check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "tavrix/bridge/claude_parser.hpp"

// Parses the input line by line and checks the events against one lockdown state kept across
// lines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrix::bridge;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  TurnLockdown lockdown;
  while (true) {
    const auto nl = input.find('\n');
    // Without a line feed nl is npos, so substr takes the rest; empty input still parses one empty
    // line.
    const std::string_view line = input.substr(0, nl);
    const BridgeEvents events = parse_claude_line(line);
    fuzz::require(events == parse_claude_line(line));  // stateless
    fuzz::check_events(lockdown, false, events);
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  return 0;
}
