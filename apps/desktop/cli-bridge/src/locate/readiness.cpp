/*
 * Turns what a provider CLI prints into a readiness verdict and the JSON that reports it. Version,
 * help and feature texts are parsed and compared with the minimums and required lists kept here,
 * and login output becomes an AuthStatus. decide_status then folds lockdown outcome, version and
 * login into one ProviderStatus, which the JSON functions write out. Nothing here starts a process
 * or keeps state between calls. The string views handed out by the help and feature functions
 * point into their arguments or the constant tables, so those arguments must outlive them.
 */
#include "tavrix/bridge/readiness.hpp"

#include <algorithm>
#include <charconv>

#include "tavrix/common/json.hpp"
#include "tavrix/common/unicode.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge {

std::string_view state_name(ProviderState s) noexcept {
  switch (s) {
    case ProviderState::NotInstalled: return "NotInstalled";
    case ProviderState::LoggedOut: return "LoggedOut";
    case ProviderState::VersionUnsupported: return "VersionUnsupported";
    case ProviderState::LockdownFailed: return "LockdownFailed";
    case ProviderState::Ready: return "Ready";
  }
  return "NotInstalled";
}

// Ready is the one named state without a code, so its detail ends up as JSON null.
std::optional<std::string_view> detail_code(ProviderState s) noexcept {
  switch (s) {
    case ProviderState::NotInstalled: return "cli_not_installed";
    case ProviderState::LoggedOut: return "cli_logged_out";
    case ProviderState::VersionUnsupported: return "cli_version_unsupported";
    case ProviderState::LockdownFailed: return "lockdown_failed";
    case ProviderState::Ready: return std::nullopt;
  }
  return std::nullopt;
}

std::string CliVersion::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

namespace {

bool version_char(char c) noexcept { return (c >= '0' && c <= '9') || c == '.'; }

// The whole field must be consumed, so an empty field, a stray character or a number too large for
// 64 bits gives none. Leading zeros are accepted: "007" is 7.
std::optional<std::uint64_t> decimal(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Needs at least three dot-separated fields and reads the first three: "2.1.302" gives 2, 1 and
// 302, while "2.1" runs out of dots and "2.1." has an empty third field, so both give none.
std::optional<CliVersion> version_of_run(std::string_view run) {
  std::string_view field[3];
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    if (start > run.size()) return std::nullopt;
    std::size_t dot = run.find('.', start);
    if (dot == std::string_view::npos) {
      if (i != 2) return std::nullopt;
      dot = run.size();
    }
    field[i] = run.substr(start, dot - start);
    start = dot + 1;
  }
  auto a = decimal(field[0]), b = decimal(field[1]), c = decimal(field[2]);
  if (!a || !b || !c) return std::nullopt;
  return CliVersion{*a, *b, *c};
}

}  // namespace

// Tries each unbroken run of digits and dots in turn and takes the first that holds a version. In
// "v2 build 1.4.7" the run "2" fails and "1.4.7" is taken; "2.1.302-beta" reads as 2.1.302.
std::optional<CliVersion> parse_cli_version(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!version_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && version_char(text[j])) ++j;
    if (auto v = version_of_run(text.substr(i, j - i))) return v;
    // A failed run is skipped whole. Going on from its second character would let ".1.2.3" pass as
    // 1.2.3.
    i = j;
  }
  return std::nullopt;
}

// Text without a version is told apart from a version that is too old, and the latter still
// carries the number found so that decide_status can report it.
VersionCheck check_cli_version(std::string_view text, CliVersion minimum) {
  auto v = parse_cli_version(text);
  if (!v) return {VersionCheck::Unparsable, std::nullopt};
  return {*v < minimum ? VersionCheck::TooOld : VersionCheck::Supported, v};
}

std::optional<CliVersion> verified_minimum(Provider p) noexcept {
  switch (p) {
    case Provider::Claude: return CliVersion{2, 1, 302};
    case Provider::Codex: return CliVersion{0, 163, 0};
  }
  return std::nullopt;
}

namespace {

constexpr std::array<std::string_view, 9> kClaudeHelp = {
    "--restricted",         "--tools",          "--strict-mcp-config",
    "--mcp-config",         "--permission-mode", "--permission-prompts",
    "--disable-slash-commands", "--append-system-prompt[-file]", "--allowedTools",
};
constexpr std::array<std::string_view, 7> kCodexHelp = {
    "--json", "--skip-git-repo-check", "--ignore-user-config", "--ignore-rules", "--sandbox", "--disable", "--config",
};
constexpr std::array<std::string_view, 17> kCodexFeatures = {
    "shell_tool",   "unified_exec", "view_image",       "apps",         "browser_use",
    "browser_use_external", "browser_use_full_cdp_access", "computer_use", "multi_agent", "plugins",
    "hooks",        "image_generation", "skill_search", "skill_mcp_dependency_install", "tool_suggest",
    "sleep_tool",   "worktrees",
};

}  // namespace

// The Codex texts are looked for in the help of its exec subcommand, the other provider's in the
// top-level help.
std::vector<std::string> help_args(Provider p) {
  if (p == Provider::Codex) return {"exec", "--help"};
  return {"--help"};
}

std::span<const std::string_view> required_help_texts(Provider p) noexcept {
  if (p == Provider::Codex) return kCodexHelp;
  return kClaudeHelp;
}

std::span<const std::string_view> codex_lockdown_features() noexcept { return kCodexFeatures; }

// A case-sensitive search through the whole help text. The result keeps the order of `required`
// and is empty when nothing is missing.
std::vector<std::string_view> missing_help_texts(std::span<const std::string_view> required, std::string_view help) {
  std::vector<std::string_view> out;
  for (auto t : required)
    if (help.find(t) == std::string_view::npos) out.push_back(t);
  return out;
}

// Takes the first word of each line: "  hooks   stable  true" gives "hooks". Blank lines give
// nothing, and a last line without a newline still counts.
std::vector<std::string_view> feature_names(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The text was made valid UTF-8 when it was read.
    std::string_view rest = unicode::trim_start_white_space(line);
    std::size_t pos = 0;
    while (pos < rest.size()) {
      std::size_t next = pos;
      // Decoding moves `next` past one whole code point, while `pos` follows only if that was not
      // white space. The name thus ends before a multi-byte space and never inside a character.
      if (unicode::is_white_space(utf8::decode_one(rest, next))) break;
      pos = next;
    }
    if (pos > 0) out.push_back(rest.substr(0, pos));
  }
  return out;
}

bool lists_feature(std::span<const std::string_view> listed, std::string_view name) noexcept {
  return std::find(listed.begin(), listed.end(), name) != listed.end();
}

// Compares whole names, unlike missing_help_texts, so a listed "hooks_v2" does not stand in for
// "hooks".
std::vector<std::string_view> missing_features(std::span<const std::string_view> required,
                                               std::span<const std::string_view> listed) {
  std::vector<std::string_view> out;
  for (auto name : required)
    if (std::find(listed.begin(), listed.end(), name) == listed.end()) out.push_back(name);
  return out;
}

namespace {

// How many members of the top-level object of `text` (well-formed JSON)
// are named "loggedIn", keys compared after their escapes are decoded.
std::size_t logged_in_members(std::string_view text) {
  // `depth` counts open objects and arrays, and `at_key` marks that the next string at depth 1 is
  // a member name. In {"a":{"loggedIn":true},"loggedIn":false} the inner key is met at depth 2 and
  // passed over, so the count is 1.
  std::size_t count = 0;
  int depth = 0;
  bool at_key = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Strings are skipped whole, so braces and commas inside them do not disturb the depth. A
    // backslash takes the next character with it, which keeps an escaped quote from ending the
    // string.
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      if (depth == 1 && at_key) {
        auto key = json::read_strict(text.substr(i, j + 1 - i));
        if (key && key->is_string() && key->get_string() == "loggedIn") ++count;
        at_key = false;
      }
      i = j;
    } else if (c == '{' || c == '[') {
      ++depth;
      at_key = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      at_key = true;
    }
  }
  return count;
}

}  // namespace

AuthStatus read_auth_json(std::string_view text) {
  // Strict: one value and nothing but JSON white space around it. Only
  // "loggedIn" given twice makes the answer unreadable; a repeated other
  // member is read and ignored like any other.
  auto parsed = json::read_strict(text);
  // The strict reader reports that a name is repeated but not which one, so the members are
  // counted before the lenient reader is allowed to accept the text.
  if (!parsed && parsed.error() == json::ReadError::duplicate_member) {
    if (logged_in_members(text) > 1) return AuthStatus::Unconfirmed;
    parsed = json::read_lenient(text);
  }
  if (!parsed || !parsed->is_object()) return AuthStatus::Unconfirmed;
  const json::Value* v = parsed->get_object().if_contains("loggedIn");
  // A missing member, or one that is not a boolean, such as the string "true", leaves the login
  // unconfirmed instead of counting as logged out.
  if (v == nullptr || !v->is_bool()) return AuthStatus::Unconfirmed;
  return v->get_bool() ? AuthStatus::LoggedIn : AuthStatus::NotLoggedIn;
}

// The exit code is judged first, and a missing one counts as a failure. For Codex it is the whole
// answer; otherwise the output is read only after exit code 0. Truncated output is not parsed, and
// invalid UTF-8 is replaced before the JSON reader sees it.
AuthStatus parse_auth_status(Provider p, std::optional<int> exit_code, bool truncated, std::string_view stdout_text) {
  const bool zero = exit_code && *exit_code == 0;
  if (p == Provider::Codex) return zero ? AuthStatus::LoggedIn : AuthStatus::NotLoggedIn;
  if (!zero) return AuthStatus::NotLoggedIn;
  if (truncated) return AuthStatus::Unconfirmed;
  return read_auth_json(utf8::is_valid(stdout_text) ? std::string(stdout_text) : utf8::to_lossy(stdout_text));
}

ProviderStatus not_installed_status(Provider p) {
  ProviderStatus s;
  s.provider = p;
  s.state = ProviderState::NotInstalled;
  s.detail = detail_code(s.state);
  return s;
}

// The order of the tests sets which problem is reported: version, then login, then any other
// lockdown failure. A CLI that is logged out and also failed another lockdown check is therefore
// LoggedOut. Ready needs a passed lockdown, but an unconfirmed login does not prevent it and only
// sets login_unconfirmed.
ProviderStatus decide_status(Provider p, std::filesystem::path cli_path, LockdownOutcome outcome,
                             std::optional<CliVersion> version, AuthStatus auth) {
  ProviderStatus s;
  s.provider = p;
  s.cli_path = std::move(cli_path);
  auto set = [&](ProviderState st) {
    s.state = st;
    s.detail = detail_code(st);
  };
  if (outcome == LockdownOutcome::VersionUnreadable || outcome == LockdownOutcome::VersionTooOld) {
    set(ProviderState::VersionUnsupported);
    if (outcome == LockdownOutcome::VersionTooOld && version) s.version = version->to_string();
    s.auth = AuthStatus::Unconfirmed;  // not asked
    return s;
  }
  s.auth = auth;
  const bool passed = outcome == LockdownOutcome::Passed;
  if (auth == AuthStatus::NotLoggedIn) {
    set(ProviderState::LoggedOut);
    // A logged-out CLI shows its version only after a passed lockdown; with LockdownFailed the
    // version stays unset even if the caller supplied one.
    if (passed && version) s.version = version->to_string();
  } else if (!passed) {
    set(ProviderState::LockdownFailed);
  } else {
    set(ProviderState::Ready);
    if (version) s.version = version->to_string();
    s.login_unconfirmed = auth == AuthStatus::Unconfirmed;
  }
  return s;
}

// Members are written in alphabetical order. The CLI path and the raw login status are left out.
std::string status_entry_json(const ProviderStatus& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("detail");
  if (s.detail) {
    w.string(*s.detail);
  } else {
    w.null();
  }
  w.member("loginUnconfirmed", s.login_unconfirmed);
  w.member("provider", wire_name(s.provider));
  w.member("state", state_name(s.state));
  w.member("version", s.version);
  w.end_object();
  return out;
}

std::string status_answer_json(const ProviderStatus& claude, const ProviderStatus& codex) {
  std::string out = "{\"providers\":[";
  out += status_entry_json(claude);
  out += ',';
  out += status_entry_json(codex);
  out += "]}";
  return out;
}

}  // namespace tavrix::bridge
