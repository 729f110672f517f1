#pragma once
// Where the MCP shim program is: TAVRIX_MCP_SHIM when it exists (unchanged,
// even empty or relative), else the shim's file name beside the running
// program, else the bare file name.

#include <filesystem>
#include <optional>
#include <string>

namespace tavrix::shell {

// The shim's file name on this operating system.
extern const char* const kMcpShimFileName;

// The rule on given inputs: the variable's value (nullopt when unset) and the
// running program's path (nullopt when unknown).
std::filesystem::path resolve_mcp_shim_path(const std::optional<std::string>& env_value,
                                            const std::optional<std::filesystem::path>& exe_path);

// The rule on this process's environment and program path.
std::filesystem::path resolve_mcp_shim_path();

// The running program's own path, when the system tells it.
std::optional<std::filesystem::path> current_exe_path();

}  // namespace tavrix::shell
