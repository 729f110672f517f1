#pragma once
// The application's data folder, the CLI data root beneath it, the removal of
// the per-session folders that an earlier run left, and the advisory lock
// that keeps a second running instance from removing the first one's live
// folders.

#include <filesystem>
#include <optional>
#include <string>

#include "tavrix/common/result.hpp"

namespace tavrix::shell {

// The per-user application data folder joined with the identifier, from the
// given environment values (XDG_DATA_HOME, else HOME/.local/share). Relative
// XDG_DATA_HOME values are ignored, as the XDG rules say.
Result<std::filesystem::path, std::string> app_data_dir(const std::optional<std::string>& xdg_data_home,
                                                        const std::optional<std::string>& home);
// The same from this process's environment.
Result<std::filesystem::path, std::string> app_data_dir();

// <app data>/cli
std::filesystem::path cli_data_root(const std::filesystem::path& app_data);

// The per-user cache folder joined with the identifier (XDG_CACHE_HOME, else
// HOME/.cache); relative XDG_CACHE_HOME values are ignored.
Result<std::filesystem::path, std::string> app_cache_dir(const std::optional<std::string>& xdg_cache_home,
                                                         const std::optional<std::string>& home);
// The same from this process's environment.
Result<std::filesystem::path, std::string> app_cache_dir();

// Where the webview keeps the web application's storage and its caches:
// <app data>/webview and <app cache>/webview. Apart from the CLI data root,
// so start-up's cleanup never touches them.
std::filesystem::path web_data_dir(const std::filesystem::path& app_data);
std::filesystem::path web_cache_dir(const std::filesystem::path& app_cache);

// Removes the run and work folders of both CLIs under the CLI data root, with
// everything in them, ignoring every error. Nothing else is touched; the root
// is never created.
void clear_session_dirs(const std::filesystem::path& cli_root);

// Creates `dir` and its missing parents with mode 0700 (existing folders keep
// their mode).
Result<void, std::string> create_private_dir(const std::filesystem::path& dir);

// An exclusive advisory lock on a file, held until destruction (or the end of
// the process).
class InstanceLock {
 public:
  // Fails when another process holds it, or the file cannot be opened.
  static std::optional<InstanceLock> try_acquire(const std::filesystem::path& file);
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

inline constexpr const char* kInstanceLockFile = "instance.lock";

}  // namespace tavrix::shell
