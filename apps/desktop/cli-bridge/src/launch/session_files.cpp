/*
 * Creates the files and folders a session needs: the MCP configuration and instructions inside a
 * run folder, and a fresh randomly named work folder. WorkDir owns its folder through a path, and
 * an empty path means it owns nothing. create_session_dir keeps drawing names until one can be
 * newly made, then hands the folder over as a WorkDir.
 */
#include "tavrix/bridge/session_files.hpp"

#include "private_files.hpp"
#include "tavrix/common/random.hpp"

namespace tavrix::bridge {

// A failed write is reported as InvalidPath too, so the file error's details do not reach the
// caller.
Result<std::filesystem::path, LaunchError> write_mcp_config(const std::filesystem::path& run_dir,
                                                            const McpServerSpec& mcp) {
  auto text = claude_mcp_config_json(mcp);
  if (!text) return err(text.error());
  std::filesystem::path path = run_dir / kMcpConfigFile;
  if (!write_file_truncate(path, *text)) return err(LaunchError::InvalidPath);
  return path;
}

Result<std::filesystem::path, FileError> write_instructions(const std::filesystem::path& run_dir,
                                                            std::string_view instructions) {
  std::filesystem::path path = run_dir / kInstructionsFile;
  if (auto w = write_file_truncate(path, instructions); !w) return err(std::move(w).error());
  return path;
}

// The folder already owned is deleted before the new one is taken over. The source is cleared
// explicitly because a moved-from path has no guaranteed value, and two owners of one path would
// delete it twice.
WorkDir& WorkDir::operator=(WorkDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

// Clearing the path makes a second call do nothing. A failed deletion is not reported, and the
// path is forgotten all the same.
void WorkDir::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

std::string random_session_dir_name() {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = "s-";
  // 16 draws from 62 characters give about 4.8e28 names, so a clash is very unlikely.
  for (int i = 0; i < 16; ++i) name += kAlphabet[random::uniform(kAlphabet.size())];
  return name;
}

Result<WorkDir, FileError> create_session_dir(const std::filesystem::path& base) {
  return create_session_dir(base, random_session_dir_name);
}

// The base and its parents may already exist, but the session folder must be new. Taking draw as a
// parameter lets a caller fix the sequence of names.
Result<WorkDir, FileError> create_session_dir(const std::filesystem::path& base,
                                              const std::function<std::string()>& draw) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(base, ec);
  if (ec) return err(FileError::of(ec));
  std::filesystem::create_directories(absolute, ec);
  if (ec) return err(FileError::of(ec));
  for (std::size_t attempt = 0; attempt < kSessionDirAttempts; ++attempt) {
    std::filesystem::path dir = absolute / draw();
    // Making the folder is also the test for its existence, so two processes drawing the same name
    // cannot both get it. Only file_exists leads to another draw; other errors end the loop at
    // once.
    const std::error_code made = detail::make_private_dir(dir);
    if (!made) return WorkDir(std::move(dir));
    if (made != std::errc::file_exists) return err(FileError::of(made));
  }
  return err(FileError{std::make_error_code(std::errc::file_exists), "too many temporary files exist"});
}

}  // namespace tavrix::bridge
