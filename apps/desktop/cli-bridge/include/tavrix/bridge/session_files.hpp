#pragma once
// The files and folders a chat session keeps: `mcp.json` and
// `instructions.md` in its run folder (Claude sessions), and its work folder,
// "s-" and 16 random letters and digits, owned by a handle that removes it.
//
// Files are created private to the user (0600) and never through a symbolic
// link; the work folder is 0700.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "tavrix/bridge/launch.hpp"
#include "tavrix/common/result.hpp"

namespace tavrix::bridge {

// An I/O failure: its kind, and the text a message shows.
struct FileError {
  std::error_code code;
  std::string text;
  static FileError of(std::error_code ec) { return FileError{ec, ec.message()}; }
};

inline constexpr std::string_view kMcpConfigFile = "mcp.json";
inline constexpr std::string_view kInstructionsFile = "instructions.md";
inline constexpr std::size_t kSessionDirAttempts = 65536;

// Creates or truncates the file (the folder must exist) and writes every
// byte. No flush to stable storage.
Result<void, FileError> write_file_truncate(const std::filesystem::path& path, std::string_view bytes);

// Writes claude_mcp_config_json to `run_dir`/mcp.json; gives its path. A
// failed write is InvalidPath.
Result<std::filesystem::path, LaunchError> write_mcp_config(const std::filesystem::path& run_dir,
                                                            const McpServerSpec& mcp);

// Writes the instructions as they are to `run_dir`/instructions.md.
Result<std::filesystem::path, FileError> write_instructions(const std::filesystem::path& run_dir,
                                                            std::string_view instructions);

// Owns a session's work folder: releasing it removes the folder with
// everything in it, errors ignored.
class WorkDir {
 public:
  explicit WorkDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  WorkDir(WorkDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  WorkDir& operator=(WorkDir&& o) noexcept;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() { remove(); }

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  void remove() noexcept;
  std::filesystem::path path_;
};

// A new "s-XXXXXXXXXXXXXXXX" folder in `base` (made with its parents when
// missing). A clash draws a new name; after 65,536 clashes the error is
// "too many temporary files exist" (file_exists).
Result<WorkDir, FileError> create_session_dir(const std::filesystem::path& base);

// "s-" and 16 random characters of A-Z a-z 0-9.
std::string random_session_dir_name();

// The same with the names drawn from `draw` (a test makes them clash).
Result<WorkDir, FileError> create_session_dir(const std::filesystem::path& base,
                                              const std::function<std::string()>& draw);

}  // namespace tavrix::bridge
