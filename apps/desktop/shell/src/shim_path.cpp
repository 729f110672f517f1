/*
 * Picks the shim's path in order of preference: the environment value, even an empty one, then the
 * running program's folder, then the bare file name.
 */
#include "tavrix/shell/shim_path.hpp"

namespace tavrix::shell {

std::filesystem::path resolve_mcp_shim_path(const std::optional<std::string>& env_value,
                                            const std::optional<std::filesystem::path>& exe_path) {
  if (env_value) return std::filesystem::path(*env_value);
  if (exe_path && exe_path->has_parent_path() && exe_path->has_filename())
    return exe_path->parent_path() / kMcpShimFileName;
  return std::filesystem::path(kMcpShimFileName);
}

}  // namespace tavrix::shell
