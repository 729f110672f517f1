/*
 * Builds the environment a provider CLI is started with. A copy of the inherited pairs loses the
 * credential and bridge variables, gains the CLI's own folder on PATH if it is not there yet, and
 * last takes the caller's extra pairs. That order matters: extras come after the scrub, so they
 * can bring back a name it removes or replace PATH altogether.
 */
#include "tavrix/bridge/child_env.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "tavrix/bridge/locate.hpp"

namespace tavrix::bridge {

namespace {

constexpr std::array<std::string_view, 5> kKeyNames = {
    "ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CODEX_API_KEY", "OPENAI_API_KEY", "XAI_API_KEY",
};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool scrubbed(std::string_view name) noexcept {
  // Credentials in the environment would outrank the user's own CLI login.
  for (auto key : kKeyNames)
    if (equal_ignoring_ascii_case(name, key)) return true;
  // Our own variables are for tavrix-mcp, which the CLI is handed explicitly.
  return name.starts_with("TAVRIX_");
}

// "/a/b", "/a/b/" and "/a/./b" name one folder.
std::filesystem::path folder_key(const std::filesystem::path& p) {
  // Normalising keeps a trailing slash ("/a/./b/" becomes "/a/b/"), so the slashes are cut off
  // afterwards; the size test leaves the root "/" whole. Links are not resolved.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return std::filesystem::path(s);
}

}  // namespace

EnvPairs scrub_child_env(EnvPairs env) {
  env.erase(std::remove_if(env.begin(), env.end(), [](const auto& kv) { return scrubbed(kv.first); }), env.end());
  return env;
}

EnvPairs cli_child_env(const EnvPairs& inherited, const std::filesystem::path& cli, const EnvPairs& extra) {
  EnvPairs env = scrub_child_env(inherited);
  const std::filesystem::path folder = cli.parent_path();
  if (!folder.empty()) {
    const std::optional<std::string> path = env_value(env, "PATH");
    bool present = false;
    if (path) {
      for (const auto& entry : split_search_path(*path))
        if (folder_key(entry) == folder_key(folder)) present = true;
    }
    // PATH "/usr/bin" and CLI "/opt/x/cli" give "/opt/x:/usr/bin". An unset or empty PATH becomes
    // the folder alone, since a trailing ':' would add the current folder to the search.
    if (!present) env_set(env, "PATH", path && !path->empty() ? folder.string() + ":" + *path : folder.string());
  }
  for (const auto& [k, v] : extra) env_set(env, k, v);
  return env;
}

}  // namespace tavrix::bridge
