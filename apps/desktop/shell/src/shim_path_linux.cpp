// Linux: the shim has no file ending, and the program's path comes from
// /proc/self/exe.

#include <cstdlib>
#include <system_error>

#include "tavrix/shell/shim_path.hpp"

namespace tavrix::shell {

const char* const kMcpShimFileName = "tavrix-mcp";

std::optional<std::filesystem::path> current_exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::filesystem::path resolve_mcp_shim_path() {
  const char* v = std::getenv("TAVRIX_MCP_SHIM");
  return resolve_mcp_shim_path(v ? std::optional<std::string>(v) : std::nullopt, current_exe_path());
}

}  // namespace tavrix::shell
