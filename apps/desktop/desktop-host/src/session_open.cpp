/*
 * Reads the parameters for opening a session and prepares what the session needs. An object or an
 * array is first brought into one list of six field pointers, so both forms pass the same checks.
 * The other functions find the provider's program, fill in a default model, build the spec and
 * check the tools. Nothing here starts a session or changes the host.
 */
#include "tavrix/host/session_open.hpp"

#include <array>
#include <string_view>

namespace tavrix::host {
namespace {

// The six fields in their fixed order (the array form follows it).
constexpr std::array<std::string_view, 6> kFields = {"provider", "mode", "instructions", "tools", "model", "resumeId"};

// Error texts are fragments without a subject, such as: lacks "mode". The caller can put its own
// words in front.
std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// Reads the field `key` of value `v`; a null pointer is a missing field.
Result<std::string, std::string> required_string(const json::Value* v, std::string_view key) {
  if (!v) return err("lacks " + quoted(key));
  if (!v->is_string()) return err("needs " + quoted(key) + " as a string");
  return std::string(v->as_string());
}

Result<std::optional<std::string>, std::string> optional_string(const json::Value* v, std::string_view key) {
  // Missing and null mean the same here, while a required field rejects both, each with its own
  // message.
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return err("needs " + quoted(key) + " as a string or null");
  return std::optional<std::string>(std::string(v->as_string()));
}

// Fields are checked in their fixed order and the first bad one is reported: if both mode and
// tools are missing, the error names mode. The result is filled only once all six have passed.
Result<SessionOpen, std::string> read_fields(const std::array<const json::Value*, 6>& f) {
  SessionOpen open;
  auto provider = required_string(f[0], kFields[0]);
  if (!provider) return err(std::move(provider).error());
  auto mode = required_string(f[1], kFields[1]);
  if (!mode) return err(std::move(mode).error());
  auto instructions = required_string(f[2], kFields[2]);
  if (!instructions) return err(std::move(instructions).error());
  if (!f[3]) return err("lacks " + quoted(kFields[3]));
  // Only the outer type is checked here; the entries are left to check_tools.
  if (!f[3]->is_array()) return err("needs " + quoted(kFields[3]) + " as an array");
  auto model = optional_string(f[4], kFields[4]);
  if (!model) return err(std::move(model).error());
  auto resume = optional_string(f[5], kFields[5]);
  if (!resume) return err(std::move(resume).error());
  open.provider = std::move(*provider);
  open.mode = std::move(*mode);
  open.instructions = std::move(*instructions);
  open.tools = f[3]->as_array();
  open.model = std::move(*model);
  open.resume_id = std::move(*resume);
  return open;
}

}  // namespace

Result<SessionOpen, std::string> read_session_open(const json::Value& params) {
  std::array<const json::Value*, 6> fields{};
  if (const auto* o = params.if_object()) {
    // A missing key leaves a null pointer, and keys outside the six are ignored.
    for (std::size_t i = 0; i < kFields.size(); ++i) fields[i] = o->if_contains(kFields[i]);
  } else if (const auto* a = params.if_array()) {
    // Positions carry the meaning, so nothing can be left out: without a model or resume id the
    // array still needs null in the last two places. Five values are refused.
    if (a->size() != kFields.size()) return err(std::string("as an array needs exactly 6 values"));
    // These pointers lead into params, which must outlive the reading; read_fields copies what it
    // keeps.
    for (std::size_t i = 0; i < kFields.size(); ++i) fields[i] = &(*a)[i];
  } else {
    return err(std::string("must be a struct SessionOpen"));
  }
  return read_fields(fields);
}

// The detail is looked at first and refuses even when a path is known; its text becomes the
// failure's code. A status without detail still needs a path.
Result<std::filesystem::path, bridge::CommandFailure> ready_cli_path(bridge::Provider requested,
                                                                   const bridge::ProviderStatus& status) {
  if (status.detail) {
    return err(bridge::CommandFailure{std::string(*status.detail),
                                      std::string(bridge::display_name(requested)) + " is not ready (" +
                                          std::string(bridge::state_name(status.state)) + ")"});
  }
  if (!status.cli_path) return err(bridge::CommandFailure{"cli_not_installed", "CLI not found"});
  return *status.cli_path;
}

std::optional<std::string> default_model(bridge::Provider p) {
  if (p == bridge::Provider::Claude) return std::string("sonnet");
  // With no default the model stays empty in the spec.
  return std::nullopt;
}

SessionSpec make_session_spec(bridge::Provider provider, std::filesystem::path cli_path, SessionOpen open) {
  SessionSpec spec;
  spec.provider = provider;
  spec.cli_path = std::move(cli_path);
  spec.instructions = std::move(open.instructions);
  spec.tools = std::move(open.tools);
  // The default steps in only when no model was given; an empty string counts as given and is
  // kept.
  spec.model = open.model ? std::move(open.model) : default_model(provider);
  spec.resume_id = std::move(open.resume_id);
  return spec;
}

// One bad entry refuses the whole list: [{"name":"a"},{}] fails, where the relay's
// collect_tool_names would just skip the second. An empty list fails too. Names are not compared,
// so duplicates pass.
Result<void, HostError> check_tools(const json::Array& tools) {
  if (tools.empty()) return err(HostError(host_error::InvalidTools{}));
  for (const auto& tool : tools) {
    const auto* o = tool.if_object();
    const auto* name = o ? o->if_contains("name") : nullptr;
    if (!name || !name->is_string()) return err(HostError(host_error::InvalidTools{}));
  }
  return {};
}

}  // namespace tavrix::host
