/*
 * Works out the application's data and cache folders from XDG and HOME values handed in by the
 * caller, and clears the session folders of the command-line tools. The path functions only join
 * names and create nothing on disk.
 */
#include "tavrix/shell/data_dir.hpp"

#include <initializer_list>
#include <system_error>

#include "tavrix/shell/app_config.hpp"

namespace tavrix::shell {

namespace {

// An XDG base folder: the variable when it holds an absolute path, else the
// fallback under HOME.
std::optional<std::filesystem::path> xdg_base(const std::optional<std::string>& xdg,
                                              const std::optional<std::string>& home,
                                              std::initializer_list<const char*> fallback) {
  // An empty or relative value is treated as if it were unset.
  if (xdg && !xdg->empty() && std::filesystem::path(*xdg).is_absolute()) return std::filesystem::path(*xdg);
  if (!home || home->empty()) return std::nullopt;
  std::filesystem::path base(*home);
  // With HOME "/home/u" and the parts ".local" and "share" this gives "/home/u/.local/share".
  for (const char* part : fallback) base /= part;
  return base;
}

}  // namespace

Result<std::filesystem::path, std::string> app_data_dir(const std::optional<std::string>& xdg_data_home,
                                                        const std::optional<std::string>& home) {
  auto base = xdg_base(xdg_data_home, home, {".local", "share"});
  // Also reached when the variables are set but unusable, for instance a relative XDG_DATA_HOME
  // with an empty HOME.
  if (!base) return err(std::string("the application data folder is unknown: neither XDG_DATA_HOME nor HOME is set"));
  return *base / std::string(kIdentifier);
}

std::filesystem::path cli_data_root(const std::filesystem::path& app_data) { return app_data / "cli"; }

Result<std::filesystem::path, std::string> app_cache_dir(const std::optional<std::string>& xdg_cache_home,
                                                         const std::optional<std::string>& home) {
  auto base = xdg_base(xdg_cache_home, home, {".cache"});
  if (!base) return err(std::string("the cache folder is unknown: neither XDG_CACHE_HOME nor HOME is set"));
  return *base / std::string(kIdentifier);
}

std::filesystem::path web_data_dir(const std::filesystem::path& app_data) { return app_data / "webview"; }
std::filesystem::path web_cache_dir(const std::filesystem::path& app_cache) { return app_cache / "webview"; }

// Removes only the "run" and "work" folders of each provider; anything else beneath it stays.
void clear_session_dirs(const std::filesystem::path& cli_root) {
  for (const char* provider : {"claude", "codex"}) {
    for (const char* kind : {"run", "work"}) {
      std::error_code ec;
      // A folder that doesn't exist is no error, and one that can't be removed doesn't stop the
      // others.
      std::filesystem::remove_all(cli_root / provider / kind, ec);  // errors are ignored on purpose
    }
  }
}

}  // namespace tavrix::shell
