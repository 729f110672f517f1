/*
 * Tests the file type before the permission, because access with X_OK also succeeds on a folder
 * that may be entered; a failed stat counts as not runnable.
 */
#include <sys/stat.h>
#include <unistd.h>

#include "executable.hpp"

namespace tavrix::bridge::detail {

bool is_runnable_file(const std::filesystem::path& p) noexcept {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return ::access(p.c_str(), X_OK) == 0;
}

}  // namespace tavrix::bridge::detail
