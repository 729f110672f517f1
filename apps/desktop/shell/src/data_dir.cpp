#include "tavrix/shell/data_dir.hpp"

#include <system_error>

#include "tavrix/shell/app_config.hpp"

namespace tavrix::shell {

Result<std::filesystem::path, std::string> app_data_dir(const std::optional<std::string>& xdg_data_home,
                                                        const std::optional<std::string>& home) {
  std::filesystem::path base;
  if (xdg_data_home && !xdg_data_home->empty() && std::filesystem::path(*xdg_data_home).is_absolute()) {
    base = *xdg_data_home;
  } else if (home && !home->empty()) {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return err(std::string("the application data folder is unknown: neither XDG_DATA_HOME nor HOME is set"));
  }
  return base / std::string(kIdentifier);
}

std::filesystem::path cli_data_root(const std::filesystem::path& app_data) { return app_data / "cli"; }

void clear_session_dirs(const std::filesystem::path& cli_root) {
  for (const char* provider : {"claude", "codex"}) {
    for (const char* kind : {"run", "work"}) {
      std::error_code ec;
      std::filesystem::remove_all(cli_root / provider / kind, ec);  // errors are ignored on purpose
    }
  }
}

}  // namespace tavrix::shell
