// Linux: XDG folders, mode 0700, flock(2).

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavrix/shell/data_dir.hpp"

namespace tavrix::shell {

namespace {

// The strings getpwuid_r finds are stored in buf, so the folder is copied out before buf goes.
std::optional<std::string> password_home() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = 0;
  // ERANGE means the entry did not fit, so the buffer doubles and the call repeats; from 4096
  // bytes, eight doublings reach the 1 MiB bound, where the loop gives up.
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // A user without an entry gives rc 0 and a null found, so both are tested.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

std::optional<std::string> home_dir() {
  auto home = env("HOME");
  // Started by a service manager without HOME, the user's home still is the
  // password database's, as GLib reads it.
  if (!home || home->empty()) home = password_home();
  return home;
}

}  // namespace

Result<std::filesystem::path, std::string> app_data_dir() { return app_data_dir(env("XDG_DATA_HOME"), home_dir()); }

Result<std::filesystem::path, std::string> app_cache_dir() { return app_cache_dir(env("XDG_CACHE_HOME"), home_dir()); }

Result<void, std::string> create_private_dir(const std::filesystem::path& dir) {
  std::filesystem::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    // For /a/b the loop sees /, /a and /a/b: the root is skipped and the others are made in order,
    // as mkdir creates one level only.
    if (so_far == so_far.root_path()) continue;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST)
      return err("cannot create " + so_far.string() + ": " + std::strerror(errno));
  }
  // EEXIST also comes from a plain file, so a final stat confirms the folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return err("not a folder: " + dir.string());
  return {};
}

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& file) {
  // O_CLOEXEC keeps a started program from inheriting the descriptor, which would hold the lock
  // after this process ends.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    // Closing the held descriptor gives up its lock before the new one is taken over; -1 leaves o
    // with nothing to close.
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavrix::shell
