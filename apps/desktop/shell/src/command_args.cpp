/*
 * Reads a command's JSON arguments by key and checks their types. parse accepts only an object and
 * keeps it; the getters then return copies, so reading one argument leaves the rest untouched.
 * Failures come back as error texts encoded as JSON strings, naming the command.
 */
#include "tavrix/shell/command_args.hpp"

namespace tavrix::shell {
namespace {

ArgError json_text(const std::string& s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

}  // namespace

Result<CommandArgs, ArgError> CommandArgs::parse(std::string_view command, std::string_view args_json) {
  auto value = json::read_strict(args_json);
  // Malformed JSON and valid JSON of another kind, such as an array, get the same error.
  if (!value || !value->is_object())
    return err(json_text("command " + std::string(command) + ": the arguments must be a JSON object"));
  return CommandArgs(command, std::move(value->as_object()));
}

// For command "open" and key "id", "is missing" gives the text "command open: argument id is
// missing", before the JSON encoding.
ArgError CommandArgs::error(std::string_view key, std::string_view what) const {
  return json_text("command " + command_ + ": argument " + std::string(key) + " " + std::string(what));
}

Result<std::string, ArgError> CommandArgs::string(std::string_view key) const {
  auto* v = args_.if_contains(key);
  if (!v) return err(error(key, "is missing"));
  if (!v->is_string()) return err(error(key, "must be a string"));
  return std::string(v->as_string());
}

Result<Uuid, ArgError> CommandArgs::uuid(std::string_view key) const {
  auto* v = args_.if_contains(key);
  if (!v) return err(error(key, "is missing"));
  if (!v->is_string()) return err(error(key, "must be a UUID text"));
  auto id = parse_uuid(std::string_view(v->as_string()));
  // A string that doesn't parse gets the same message as a value of the wrong type.
  if (!id) return err(error(key, "must be a UUID text"));
  return *id;
}

Result<bool, ArgError> CommandArgs::boolean(std::string_view key) const {
  auto* v = args_.if_contains(key);
  if (!v) return err(error(key, "is missing"));
  if (!v->is_bool()) return err(error(key, "must be true or false"));
  return v->as_bool();
}

// Fails only when the key is absent; an explicit null is passed on as a value.
Result<json::Value, ArgError> CommandArgs::any(std::string_view key) const {
  auto* v = args_.if_contains(key);
  if (!v) return err(error(key, "is missing"));
  return json::Value(*v);
}

Result<json::Object, ArgError> CommandArgs::object(std::string_view key) const {
  auto* v = args_.if_contains(key);
  if (!v) return err(error(key, "is missing"));
  if (!v->is_object()) return err(error(key, "must be an object"));
  return json::Object(v->as_object());
}

Result<std::optional<bool>, ArgError> CommandArgs::optional_boolean(std::string_view key) const {
  auto* v = args_.if_contains(key);
  // An absent key and null both succeed with an empty optional, so callers can't tell them apart.
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_bool()) return err(error(key, "must be true, false or null"));
  return std::optional<bool>(v->as_bool());
}

Result<std::optional<std::uint64_t>, ArgError> CommandArgs::optional_count(std::string_view key) const {
  auto* v = args_.if_contains(key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  // A whole number may be held as unsigned or signed, so both forms are taken. A signed 5 passes,
  // while -1 and 1.5 reach the error below.
  if (v->is_uint64()) return std::optional<std::uint64_t>(v->as_uint64());
  if (v->is_int64() && v->as_int64() >= 0)
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v->as_int64()));
  return err(error(key, "must be a non-negative whole number or null"));
}

}  // namespace tavrix::shell
