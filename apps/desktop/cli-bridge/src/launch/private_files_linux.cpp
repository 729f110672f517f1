#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "private_files.hpp"
#include "tavrix/bridge/session_files.hpp"

namespace tavrix::bridge {

namespace {
std::error_code last_error() noexcept { return {errno, std::generic_category()}; }
}  // namespace

// The run folder holds the session secret's neighbours: a link planted there
// must not redirect a write, and no other user may read them.
Result<void, FileError> write_file_truncate(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(FileError::of(last_error()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec = last_error();
      ::close(fd);
      return err(FileError::of(ec));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return err(FileError::of(last_error()));
  return {};
}

namespace detail {

std::error_code make_private_dir(const std::filesystem::path& dir) noexcept {
  if (::mkdir(dir.c_str(), 0700) != 0) return last_error();
  return {};
}

}  // namespace detail

}  // namespace tavrix::bridge
