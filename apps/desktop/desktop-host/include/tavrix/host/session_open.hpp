#pragma once
// The pure steps of opening a session: reading the `params` of
// `cli_session_open`, the readiness verdict that lets an opening go on, the
// argument of the opening, and the host's check of the tool list.

#include <filesystem>
#include <optional>
#include <string>

#include "tavrix/bridge/command_failure.hpp"
#include "tavrix/bridge/provider.hpp"
#include "tavrix/bridge/readiness.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/host/host_error.hpp"

namespace tavrix::host {

// The `params` argument of `cli_session_open`.
struct SessionOpen {
  std::string provider;      // checked by the body, not by the reader
  std::string mode;          // read and otherwise without effect
  std::string instructions;  // any text, the empty one included
  json::Array tools;         // checked by the opening, served unchanged
  std::optional<std::string> model;
  std::optional<std::string> resume_id;
};

// An object with the four required keys "provider", "mode", "instructions"
// (strings) and "tools" (an array), and the optional "model" and "resumeId"
// (string or null; absent is null); other keys are ignored. Or an array of
// exactly these six values in that order. On failure, what is wrong, worded
// to follow "argument params " in the router's argument error.
Result<SessionOpen, std::string> read_session_open(const json::Value& params);

// The readiness probe's verdict for the requested provider: a CLI that is
// not ready gives its detail code and "<display name> is not ready
// (<state>)"; a ready one without a path gives "cli_not_installed", "CLI not
// found". Otherwise the CLI's path.
Result<std::filesystem::path, bridge::CommandFailure> ready_cli_path(bridge::Provider requested,
                                                                   const bridge::ProviderStatus& status);

// The argument of the opening.
struct SessionSpec {
  bridge::Provider provider = bridge::Provider::Claude;
  std::filesystem::path cli_path;
  std::string instructions;
  json::Array tools;
  std::optional<std::string> model;
  std::optional<std::string> resume_id;
  bool codex_disable_goals = false;  // the probe saw Codex list the goals feature
};

// The model name when the page names none: "sonnet" for Claude, none for
// Codex.
std::optional<std::string> default_model(bridge::Provider p);

// `open`'s values, the model defaulted when it is absent.
SessionSpec make_session_spec(bridge::Provider provider, std::filesystem::path cli_path, SessionOpen open);

// At least one entry, each an object with a string "name" (the empty one
// counts; other members are not looked at; names may repeat). Otherwise
// InvalidTools.
Result<void, HostError> check_tools(const json::Array& tools);

}  // namespace tavrix::host
