#pragma once
// Reading a provider named by the web application.

#include <optional>
#include <string>
#include <string_view>

#include "tavrix/bridge/command_failure.hpp"
#include "tavrix/bridge/provider.hpp"
#include "tavrix/common/result.hpp"

namespace tavrix::bridge {

// Exactly "claude" or "codex", letter case included, nothing trimmed.
std::optional<Provider> parse_provider(std::string_view text) noexcept;

// The same, or "invalid_arguments" with the message
// unknown provider "<text as a quoted literal>".
Result<Provider, CommandFailure> parse_provider_arg(std::string_view text);

// A double-quoted literal: backslash before '"' and '\', \t \r \n \0, and
// \u{hex} for other characters that cannot be printed. Invalid UTF-8 bytes
// are read as U+FFFD.
std::string quoted_literal(std::string_view text);

}  // namespace tavrix::bridge
