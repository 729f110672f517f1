#pragma once
// The two coding-agent CLIs the bridge drives, and the names each goes by.

#include <cstdint>
#include <string_view>

namespace tavrix::bridge {

// Order and numbers are fixed: they are how the rest of the system counts them.
enum class Provider : std::uint8_t { Claude = 0, Codex = 1 };

// What the web application sends and receives; also the provider's folder
// name under the CLI data root.
constexpr std::string_view wire_name(Provider p) noexcept {
  return p == Provider::Claude ? std::string_view("claude") : std::string_view("codex");
}

// Only for human-readable messages.
constexpr std::string_view display_name(Provider p) noexcept {
  return p == Provider::Claude ? std::string_view("Claude Code") : std::string_view("Codex");
}

// The executable's file name stem searched for on the machine.
constexpr std::string_view program_name(Provider p) noexcept { return wire_name(p); }

}  // namespace tavrix::bridge
