/*
 * Builds the argument list for a Codex "exec" run, passing the MCP server and other settings as -c
 * overrides whose values are written as TOML. codex_exec_args checks all input first, then adds
 * the options, the lockdown features to disable, an optional resume and the closing operands.
 * toml_quote turns paths and the host URL into TOML strings, so their characters cannot end a
 * value early.
 */
#include "tavrix/bridge/launch.hpp"
#include "tavrix/bridge/readiness.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge {

namespace {

// Covers U+0000 to U+001F and U+007F to U+009F. Tab is included, so text with a tab takes the
// escaped form.
constexpr bool toml_control(char32_t c) noexcept { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

void append_hex4(std::string& out, char32_t c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xf];
}

}  // namespace

// Text without apostrophes or control characters goes between single quotes, where TOML reads
// backslashes as they are: a\b gives 'a\b'. Anything else goes between double quotes with escapes,
// so it's gives "it's".
std::string toml_quote(std::string_view text) {
  // The text comes from our own paths and URLs, already valid UTF-8; an
  // invalid byte is taken as U+FFFD rather than written through.
  const std::string valid = utf8::to_lossy(text);
  bool literal = valid.find('\'') == std::string::npos;
  for (std::size_t pos = 0; literal && pos < valid.size();) {
    if (toml_control(utf8::decode_one(valid, pos))) literal = false;
  }
  std::string out;
  out.reserve(valid.size() + 2);
  if (literal) {
    out += '\'';
    out += valid;
    out += '\'';
    return out;
  }
  out += '"';
  for (std::size_t pos = 0; pos < valid.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8::decode_one(valid, pos);
    switch (c) {
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0a: out += "\\n"; break;
      case 0x0c: out += "\\f"; break;
      case 0x0d: out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (toml_control(c)) {
          append_hex4(out, c);
        } else {
          // decode_one has moved pos past the character, so start to pos copies all its bytes,
          // however many there are.
          out.append(valid, start, pos - start);
        }
    }
  }
  out += '"';
  return out;
}

// The prompt must be present and not empty, but its text is not put in the list, which ends in "-"
// instead.
Result<std::vector<std::string>, LaunchError> codex_exec_args(const CodexLaunch& l) {
  if (!l.prompt || l.prompt->empty()) return err(LaunchError::MissingPrompt);
  if (l.model) {
    if (auto ok = check_model_name(*l.model); !ok) return err(ok.error());
  }
  if (l.resume_id && !is_resume_id(*l.resume_id)) return err(LaunchError::InvalidSessionId);
  auto work_dir = path_text(l.work_dir);
  if (!work_dir) return err(LaunchError::InvalidPath);
  const auto shim = path_text(l.mcp.shim_path);
  if (!shim) return err(LaunchError::InvalidPath);
  const auto secret = path_text(l.mcp.secret_file);
  if (!secret) return err(LaunchError::InvalidPath);

  std::vector<std::string> args = {
      "exec", "--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules", "--sandbox", "read-only",
      "-C",   std::move(*work_dir),
  };
  if (l.model) {
    args.emplace_back("--model");
    args.push_back(*l.model);
  }
  // Each setting becomes two elements, -c and one key=value text. No shell quoting is added, only
  // the TOML quoting done by the callers.
  auto config = [&](std::string value) {
    args.emplace_back("-c");
    args.push_back(std::move(value));
  };
  config("mcp_servers.tavrix.command=" + toml_quote(*shim));
  config("mcp_servers.tavrix.args=[]");
  config("mcp_servers.tavrix.env={TAVRIX_HOST_URL=" + toml_quote(l.mcp.host_url) +
         ",TAVRIX_SECRET_FILE=" + toml_quote(*secret) + "}");
  config("mcp_servers.tavrix.default_tools_approval_mode=" + toml_quote("approve"));
  // Codex does not wait for an MCP server that is slow to start: its turn
  // would go on without the session's tools. A required server is waited
  // for, and one that cannot start fails the run instead of hiding.
  config("mcp_servers.tavrix.required=true");
  for (std::string_view feature : codex_lockdown_features()) {
    args.emplace_back("--disable");
    args.emplace_back(feature);
  }
  if (l.disable_goals) {
    args.emplace_back("--disable");
    args.emplace_back(kCodexGoalsFeature);
  }
  config("web_search='disabled'");
  config("project_doc_max_bytes=0");
  // The resume subcommand and its id follow all the exec options. The "--" after them ends option
  // parsing, so the final "-" is taken as an operand.
  if (l.resume_id) {
    args.emplace_back("resume");
    args.push_back(*l.resume_id);
  }
  args.emplace_back("--");
  args.emplace_back("-");
  return args;
}

}  // namespace tavrix::bridge
