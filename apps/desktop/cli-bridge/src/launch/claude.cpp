/*
 * Checks launch values and turns a ClaudeLaunch into the argument list for the Claude command
 * line. claude_args gathers the MCP configuration, either as a file path or as inline JSON from
 * claude_mcp_config_json, then checks the optional values, and only then builds the list, so a
 * failure never leaves a partial one. The model and session id checks are shared with the Codex
 * launch. No function here keeps state.
 */
#include <array>

#include "tavrix/bridge/launch.hpp"
#include "tavrix/common/json.hpp"

namespace tavrix::bridge {

std::string_view launch_error_text(LaunchError e) noexcept {
  switch (e) {
    case LaunchError::InvalidModelName: return "invalid model name";
    case LaunchError::InvalidSessionId: return "invalid session id";
    case LaunchError::MissingPrompt: return "missing prompt";
    case LaunchError::InvalidPath: return "invalid path";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new enumerator lacks a text.
  return "invalid path";
}

namespace {

// Texts that would be read as options, or name a permission mode or sandbox
// that lifts the lockdown, when passed where a model is expected.
constexpr std::array<std::string_view, 9> kRefusedModels = {
    "--bare",      "--dangerously-skip-permissions", "--dangerously-bypass-approvals-and-sandbox",
    "--always-approve", "--yolo", "--full-auto", "bypassPermissions", "danger-full-access", "--add-dir",
};

constexpr bool ascii_alnum(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool model_char(char c) noexcept {
  switch (c) {
    case '.': case '_': case ':': case '/': case '[': case ']': case '-': return true;
    default: return ascii_alnum(c);
  }
}

constexpr bool hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// The first character must be a letter or digit, so anything starting with a hyphen fails before
// the list is consulted. The list therefore matters for plain words such as "bypassPermissions",
// which pass the character test. It is matched exactly and by case. The empty test has to come
// first, because front() on an empty view is undefined.
Result<void, LaunchError> check_model_name(std::string_view name) {
  if (name.empty() || !ascii_alnum(name.front())) return err(LaunchError::InvalidModelName);
  for (char c : name.substr(1)) {
    if (!model_char(c)) return err(LaunchError::InvalidModelName);
  }
  for (std::string_view refused : kRefusedModels) {
    if (name == refused) return err(LaunchError::InvalidModelName);
  }
  // The limit counts bytes, and a name of exactly kMaxModelName is accepted.
  if (name.size() > kMaxModelName) return err(LaunchError::InvalidModelName);
  return {};
}

// Accepts the 8-4-4-4-12 form of hex digits in either case, with hyphens at indexes 8, 13, 18 and
// 23. Since index 0 must be a hex digit, an accepted id can never be read as an option.
bool is_resume_id(std::string_view id) noexcept {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool hyphen_at = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_at ? id[i] != '-' : !hex_digit(id[i])) return false;
  }
  return true;
}

// Both paths are converted before the writer starts, so a path that is not valid text fails with
// no JSON begun. The result holds the path of the secret file, not its content.
Result<std::string, LaunchError> claude_mcp_config_json(const McpServerSpec& mcp) {
  const auto command = path_text(mcp.shim_path);
  if (!command) return err(LaunchError::InvalidPath);
  const auto secret = path_text(mcp.secret_file);
  if (!secret) return err(LaunchError::InvalidPath);
  std::string out;
  json::Writer w(out);
  w.begin_object().key("mcpServers").begin_object().key("tavrix").begin_object();
  w.key("args").begin_array().end_array();
  w.member("command", *command);
  w.key("env").begin_object().member("TAVRIX_HOST_URL", mcp.host_url).member("TAVRIX_SECRET_FILE", *secret).end_object();
  w.member("type", "stdio");
  w.end_object().end_object().end_object();
  return out;
}

Result<std::vector<std::string>, LaunchError> claude_args(const ClaudeLaunch& l) {
  std::string mcp_config;
  // Either branch leaves one string for the same --mcp-config argument. When a file is given,
  // l.mcp is not looked at.
  if (l.mcp_config_file) {
    auto text = path_text(*l.mcp_config_file);
    if (!text) return err(LaunchError::InvalidPath);
    mcp_config = std::move(*text);
  } else {
    auto text = claude_mcp_config_json(l.mcp);
    if (!text) return err(text.error());
    mcp_config = std::move(*text);
  }
  if (l.model) {
    if (auto ok = check_model_name(*l.model); !ok) return err(ok.error());
  }
  if (l.resume_id && !is_resume_id(*l.resume_id)) return err(LaunchError::InvalidSessionId);
  std::optional<std::string> prompt_file;
  if (l.system_prompt_file) {
    prompt_file = path_text(*l.system_prompt_file);
    if (!prompt_file) return err(LaunchError::InvalidPath);
  }

  // Each value is its own element directly after its flag, so an insertion must not split a pair.
  // mcp_config is moved from here and must not be used further down.
  std::vector<std::string> args = {
      "--print",        "--input-format",   "stream-json",   "--output-format",     "stream-json",
      "--verbose",      "--restricted",     "--tools",       "",                    "--strict-mcp-config",
      "--mcp-config",   std::move(mcp_config), "--permission-mode", "dontAsk",      "--permission-prompts",
      "none",           "--disable-slash-commands", "--allowedTools", "mcp__tavrix",
  };
  if (prompt_file) {
    args.emplace_back("--append-system-prompt-file");
    args.push_back(std::move(*prompt_file));
  }
  if (l.model) {
    args.emplace_back("--model");
    args.push_back(*l.model);
  }
  if (l.resume_id) {
    args.emplace_back("--resume");
    args.push_back(*l.resume_id);
  }
  return args;
}

}  // namespace tavrix::bridge
