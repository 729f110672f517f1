#pragma once
// The error of a bridge command body: a snake_case code and a readable
// message. The shell turns it into its own command error value, unchanged.

#include <string>

namespace tavrix::bridge {

struct CommandFailure {
  std::string code;
  std::string message;
  friend bool operator==(const CommandFailure&, const CommandFailure&) = default;
};

}  // namespace tavrix::bridge
