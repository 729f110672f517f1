/*
 * Lays out the folders under the CLI root: each provider has its own, with "work" and "run"
 * beneath it, and run folders are split by session id.
 */
#include "tavrix/host/host_config.hpp"

namespace tavrix::host {

std::filesystem::path provider_dir(const std::filesystem::path& cli_root, bridge::Provider p) {
  return cli_root / bridge::wire_name(p);
}

std::filesystem::path work_base(const std::filesystem::path& cli_root, bridge::Provider p) {
  return provider_dir(cli_root, p) / "work";
}

std::filesystem::path run_dir(const std::filesystem::path& cli_root, bridge::Provider p, const Uuid& session_id) {
  return provider_dir(cli_root, p) / "run" / session_id.to_string();
}

}  // namespace tavrix::host
