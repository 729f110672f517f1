// Linux forms of the shim's operating-system services.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tavrix/shim/platform.hpp"

namespace tavrix::shim {

std::optional<std::string> read_file_capped(const std::string& path, std::size_t cap) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // Non-blocking, so a FIFO or terminal with nothing to give fails instead of hanging.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Opening a directory read-only succeeds on Linux, so it has to be turned away here.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string data;
  char chunk[4096];
  // Reads until end of file instead of relying on the reported size, so the cap also holds for a
  // file that grows meanwhile.
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // An empty pipe that still has a writer gives EAGAIN because of O_NONBLOCK, and that counts as
    // a failure. Only an interrupted read is tried again.
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so the buffer exceeds the cap by one chunk at most. With a cap of
    // 4096, a file of 4096 bytes passes and one of 4097 fails.
    if (data.size() > cap) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return data;
}

std::optional<std::string> environment_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// The setting covers the whole process; a write to a closed pipe then returns EPIPE, which
// write_all reports as failed.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

namespace {

// The descriptor is borrowed: nothing here closes it, so destroying the object leaves the standard
// stream open.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t, IoError> read(std::span<char> out) override;

 private:
  int fd_;
};

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Result<void, IoError> write_all(std::string_view bytes) override;

 private:
  int fd_;
};

// A stream inherited in non-blocking mode (the parent may share it) is waited
// on instead of failing.
bool wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, -1);
    // A hang-up or error also wakes poll, so true means "try again", not "data is there"; the
    // caller's next read or write finds out which.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

Result<std::size_t, IoError> FdSource::read(std::span<char> out) {
  for (;;) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    // A short read is a normal result, and 0 is passed on as end of input.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd_, POLLIN)) continue;
    return err(IoError::failed);
  }
}

// After a failure, part of `bytes` may already have gone out, so the caller cannot simply send the
// whole text again.
Result<void, IoError> FdSink::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd_, POLLOUT)) continue;
      return err(IoError::failed);
    }
    if (n == 0) return err(IoError::failed);
    // If 4 of 10 bytes were accepted, the loop goes on with the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::unique_ptr<ByteSource> standard_input() { return std::make_unique<FdSource>(STDIN_FILENO); }
std::unique_ptr<ByteSink> standard_output() { return std::make_unique<FdSink>(STDOUT_FILENO); }
std::unique_ptr<ByteSink> standard_error() { return std::make_unique<FdSink>(STDERR_FILENO); }

}  // namespace tavrix::shim
