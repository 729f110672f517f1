#pragma once
// What the tool-call and memory benchmarks share: the fake `claude` whose
// chat process is tools-cli, and the bench page's chat helpers.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/common/result.hpp"

namespace tavrix::bench {

inline constexpr int kCallsPerTurn = 40;  // what one turn allows

// Puts the fake `claude` first on PATH (its chat process: tools-cli making
// `calls_per_turn` tool calls per message, their times appended to
// `times_file`) and names the real `tavrix-mcp` for the host's sessions.
Result<void, std::string> install_tools_cli(const std::filesystem::path& folder, int calls_per_turn,
                                            const std::filesystem::path& times_file);

// The environment a tools-cli started by the bench itself gets: ours, with
// its times going to `times_file`.
std::vector<std::string> tools_cli_env(const std::filesystem::path& times_file);

// A page script (the body of an async function) that sets up `bench` in the
// page: every "cli://tool-call" answered at once with `cli_tool_result` (the
// call's arguments as its result), `bench.open()` opening a Claude chat
// session with the tool "echo" and giving its id, and `bench.turn(id)`
// sending one message and resolving at its "turn_done" (rejecting when the
// turn ended with an error).
extern const std::string_view kChatHelpers;

// The round trips tools-cli wrote, in microseconds, in order.
std::vector<double> read_times(const std::filesystem::path& times_file);

}  // namespace tavrix::bench
