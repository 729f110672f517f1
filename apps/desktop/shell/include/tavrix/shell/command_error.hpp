#pragma once
// The error value of every `cli_` command: a snake_case code and a readable
// message. The page receives it as the JSON object {"code","message"}.

#include <string>
#include <string_view>

#include "tavrix/common/result.hpp"

namespace tavrix::shell {

struct CommandError {
  std::string code;
  std::string message;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

CommandError make_command_error(std::string_view code, std::string_view message);
// For a message that was formatted already: it is taken over, not copied.
CommandError command_error_from_message(std::string_view code, std::string&& message);

// {"code":…,"message":…}, in that order.
std::string command_error_json(const CommandError& e);

// JSON text of a command's answer.
using JsonText = std::string;

// How a finished command answers its call: resolve with the success value, or
// reject with the error's JSON object.
struct SerializedAnswer {
  bool ok;
  JsonText json;
};
SerializedAnswer serialize_command_error(Result<JsonText, CommandError> result);

}  // namespace tavrix::shell
