#pragma once
// Reading a command's named arguments from its argument object. A missing or
// ill-typed argument gives the bridge's argument error: a JSON string that
// names the command and the key (never a CommandError).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/common/json.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/common/uuid.hpp"

namespace tavrix::shell {

// JSON text of a JSON string.
using ArgError = std::string;

class CommandArgs {
 public:
  // Parses the argument object's JSON text; anything but an object fails.
  static Result<CommandArgs, ArgError> parse(std::string_view command, std::string_view args_json);

  Result<std::string, ArgError> string(std::string_view key) const;
  Result<Uuid, ArgError> uuid(std::string_view key) const;
  Result<bool, ArgError> boolean(std::string_view key) const;
  Result<json::Value, ArgError> any(std::string_view key) const;        // present, null included
  Result<json::Object, ArgError> object(std::string_view key) const;
  Result<std::optional<bool>, ArgError> optional_boolean(std::string_view key) const;
  Result<std::optional<std::uint64_t>, ArgError> optional_count(std::string_view key) const;

  // The argument error of `key`, e.g. invalid("params", "must be a struct SessionOpen").
  ArgError invalid(std::string_view key, std::string_view what) const { return error(key, what); }

 private:
  CommandArgs(std::string_view command, json::Object args) : command_(command), args_(std::move(args)) {}
  ArgError error(std::string_view key, std::string_view what) const;

  std::string command_;
  json::Object args_;
};

}  // namespace tavrix::shell
