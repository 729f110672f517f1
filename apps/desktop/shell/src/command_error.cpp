/*
 * Builds command errors and turns a command's result into an answer: a success flag with JSON
 * text. A success passes its text on unchanged, while an error becomes an object with its code and
 * message.
 */
#include "tavrix/shell/command_error.hpp"

#include "tavrix/common/json.hpp"

namespace tavrix::shell {

CommandError make_command_error(std::string_view code, std::string_view message) {
  return CommandError{std::string(code), std::string(message)};
}

CommandError command_error_from_message(std::string_view code, std::string&& message) {
  return CommandError{std::string(code), std::move(message)};
}

std::string command_error_json(const CommandError& e) {
  std::string out;
  json::Writer(out).begin_object().member("code", e.code).member("message", e.message).end_object();
  return out;
}

SerializedAnswer serialize_command_error(Result<JsonText, CommandError> result) {
  if (result) return SerializedAnswer{true, std::move(result).value()};
  return SerializedAnswer{false, command_error_json(result.error())};
}

}  // namespace tavrix::shell
