#pragma once
// Everything a chat process of a CLI is started with, apart from the process
// handling itself: the two argument lists, the MCP configuration that points
// the CLI at the session's `tavrix-mcp`, the prompt of a turn, and the checks
// on model names and resume ids. Pure; the launch files are in
// session_files.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/common/result.hpp"

namespace tavrix::bridge {

// Where the agent inside a CLI finds the session's tools.
struct McpServerSpec {
  std::filesystem::path shim_path;  // the `tavrix-mcp` program
  std::string host_url;             // "http://127.0.0.1:<port>"
  std::filesystem::path secret_file;
};

struct ClaudeLaunch {
  McpServerSpec mcp;
  std::optional<std::string> model;
  std::optional<std::string> resume_id;  // the Claude session id to resume
  std::optional<std::filesystem::path> system_prompt_file;  // instructions.md
  std::optional<std::filesystem::path> mcp_config_file;     // mcp.json
};

struct CodexLaunch {
  std::filesystem::path work_dir;
  McpServerSpec mcp;
  std::optional<std::string> model;
  std::optional<std::string> resume_id;  // the Codex thread id to resume
  std::optional<std::string> prompt;     // required; goes to standard input
  // The installed CLI lists a feature "goals" (the readiness probe says so):
  // it offers its agent goal tools whose calls print no event, so they are
  // disabled too. Never set blindly: an unknown name stops the CLI.
  bool disable_goals = false;
};

enum class LaunchError : std::uint8_t { InvalidModelName, InvalidSessionId, MissingPrompt, InvalidPath };

// "invalid model name", "invalid session id", "missing prompt", "invalid path".
std::string_view launch_error_text(LaunchError e) noexcept;

inline constexpr std::size_t kMaxModelName = 64;

// A first ASCII letter or digit, then ASCII letters, digits and . _ : / [ ] -,
// at most 64 bytes, and none of the option-like texts that would change what
// the CLI may do.
Result<void, LaunchError> check_model_name(std::string_view name);

// Exactly 36 bytes, 8-4-4-4-12 hexadecimal digits in either letter case.
// (Stricter than parse_uuid, which also takes the other text forms.)
bool is_resume_id(std::string_view id) noexcept;

// The path as text for an argument or JSON; none when it is not valid
// Unicode (on Linux: its bytes are not valid UTF-8).
std::optional<std::string> path_text(const std::filesystem::path& p);

// {"mcpServers":{"tavrix":{"args":[],"command":…,"env":{"TAVRIX_HOST_URL":…,
// "TAVRIX_SECRET_FILE":…},"type":"stdio"}}}, compact.
Result<std::string, LaunchError> claude_mcp_config_json(const McpServerSpec& mcp);

// The arguments of a Claude chat process, without the program. The prompt
// is never an argument: it arrives on standard input.
Result<std::vector<std::string>, LaunchError> claude_args(const ClaudeLaunch& l);

// One TOML string value: a literal string '…' when that can hold the text,
// else a basic string "…" with escapes.
std::string toml_quote(std::string_view text);

// The arguments of one Codex turn process, ending "--", "-": the prompt is
// written to its standard input. The tavrix server is marked required, so
// Codex waits for it before the turn.
Result<std::vector<std::string>, LaunchError> codex_exec_args(const CodexLaunch& l);

// The prompt of one turn: the editor context and the user's text under two
// headings; the first turn of a Codex session gets the instructions in front.
std::string build_prompt(bool is_codex, bool first_turn, std::string_view instructions, std::string_view context,
                         std::string_view user_text);

}  // namespace tavrix::bridge
