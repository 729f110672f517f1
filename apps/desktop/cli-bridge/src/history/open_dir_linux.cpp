#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "open_dir.hpp"

namespace tavrix::bridge::detail {

namespace fs = std::filesystem;

namespace {

HistoryError io_error(int code) { return HistoryError{HistoryErrorKind::Io, std::system_category().message(code)}; }

int fd_of(std::intptr_t handle) noexcept { return static_cast<int>(handle); }

bool has_nul(const std::string& s) noexcept { return s.find('\0') != std::string::npos; }

// A listing stream over a duplicate of `fd`, so the folder's own descriptor
// keeps its offset and stays open when the stream closes.
struct DirCloser {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

DirStream stream_over(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return nullptr;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return nullptr;
  }
  ::rewinddir(d);
  return DirStream(d);
}

bool is_dot_entry(const char* n) noexcept { return n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')); }

// The entry's type without following it: from the listing when it says, else
// from the entry itself. -1: it cannot be learnt (gone, or unreadable).
int entry_mode(int dir_fd, const dirent& e) noexcept {
  switch (e.d_type) {
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_REG: return S_IFREG;
    case DT_UNKNOWN: break;
    default: return 0;
  }
  struct stat st {};
  if (::fstatat(dir_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  return static_cast<int>(st.st_mode & S_IFMT);
}

int open_folder_at(int dir_fd, const char* name) noexcept {
  return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Empties and removes the folder `name` of `parent` without following any
// link: a folder's links go as links. Depth-first with one open stream per
// level held, never recursion, so no tree depth can exhaust the stack.
Result<void, HistoryError> remove_tree(int parent, const std::string& name) {
  struct Level {
    DirStream stream;
    std::string name;     // in the level above (or in `parent`)
    bool removed = false;  // something went in this pass over the folder
  };
  std::vector<Level> levels;
  auto enter = [&](int at, const std::string& n) -> Result<bool, HistoryError> {
    int fd = open_folder_at(at, n.c_str());
    if (fd < 0) {
      if (errno == ENOENT) return false;
      if (errno == ENOTDIR || errno == ELOOP) {
        // Replaced by a file or link meanwhile: it goes as the entry alone.
        if (::unlinkat(at, n.c_str(), 0) != 0 && errno != ENOENT) return err(io_error(errno));
        return false;
      }
      return err(io_error(errno));
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int code = errno;
      ::close(fd);
      return err(io_error(code));
    }
    levels.push_back(Level{DirStream(d), n});
    return true;
  };

  auto entered = enter(parent, name);
  if (!entered) return err(std::move(entered).error());
  while (!levels.empty()) {
    Level& level = levels.back();
    const int fd = ::dirfd(level.stream.get());
    errno = 0;
    const dirent* e = ::readdir(level.stream.get());
    if (e == nullptr) {
      if (errno != 0) return err(io_error(errno));
      const int above = levels.size() == 1 ? parent : ::dirfd(levels[levels.size() - 2].stream.get());
      if (::unlinkat(above, level.name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        levels.pop_back();
        if (!levels.empty()) levels.back().removed = true;
        continue;
      }
      // A listing need not show entries that changed while it was read:
      // while a pass still removes something, look again.
      if (errno == ENOTEMPTY && level.removed) {
        level.removed = false;
        ::rewinddir(level.stream.get());
        continue;
      }
      return err(io_error(errno));
    }
    if (is_dot_entry(e->d_name)) continue;
    const int mode = entry_mode(fd, *e);
    if (mode == -1) {
      if (errno == ENOENT) continue;
      return err(io_error(errno));
    }
    if (mode == S_IFDIR) {
      auto in = enter(fd, e->d_name);
      if (!in) return err(std::move(in).error());
      continue;
    }
    if (::unlinkat(fd, e->d_name, 0) == 0) {
      level.removed = true;
    } else if (errno != ENOENT) {
      return err(io_error(errno));
    }
  }
  return {};
}

}  // namespace

std::optional<OpenDir> OpenDir::open(const fs::path& path) {
  if (has_nul(path.native())) return std::nullopt;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return OpenDir(fd, path);
}

OpenDir::OpenDir(OpenDir&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

OpenDir& OpenDir::operator=(OpenDir&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

OpenDir::~OpenDir() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

std::optional<std::vector<FolderEntry>> OpenDir::list() const {
  DirStream stream = stream_over(fd_of(handle_));
  if (!stream) return std::nullopt;
  std::vector<FolderEntry> out;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (e == nullptr) {
      if (errno != 0) return std::nullopt;
      break;
    }
    if (is_dot_entry(e->d_name)) continue;
    const int mode = entry_mode(fd_of(handle_), *e);
    if (mode == -1) continue;
    const EntryType type = mode == S_IFDIR   ? EntryType::Folder
                           : mode == S_IFLNK ? EntryType::Link
                           : mode == S_IFREG ? EntryType::File
                                             : EntryType::Other;
    out.push_back(FolderEntry{e->d_name, type});
  }
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return out;
}

std::optional<OpenDir> OpenDir::open_child(const std::string& name) const {
  if (has_nul(name)) return std::nullopt;
  int fd = open_folder_at(fd_of(handle_), name.c_str());
  if (fd < 0) return std::nullopt;
  return OpenDir(fd, path_ / name);
}

bool OpenDir::is_folder(const std::string& name) const {
  if (has_nul(name)) return false;
  struct stat st {};
  return ::fstatat(fd_of(handle_), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> OpenDir::read_first_line(const std::string& name, std::size_t max_bytes) const {
  if (has_nul(name)) return std::nullopt;
  // Non-blocking and not through a link: a FIFO or device of that name is
  // never waited on, and fstat turns it away before any read.
  int fd = ::openat(fd_of(handle_), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  std::string line;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return line;  // the end of the file ends the line
    const std::string_view got(buf, static_cast<std::size_t>(n));
    const std::size_t lf = got.find('\n');
    const std::size_t take = lf == std::string_view::npos ? got.size() : lf + 1;
    if (line.size() + (lf == std::string_view::npos ? take : lf) > max_bytes) return std::nullopt;
    line.append(got.substr(0, take));
    if (lf != std::string_view::npos) return line;
  }
}

Result<void, HistoryError> OpenDir::remove(const std::string& name) const {
  if (has_nul(name)) return err(io_error(EINVAL));
  const int fd = fd_of(handle_);
  struct stat st {};
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return err(io_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return remove_tree(fd, name);
  if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) return err(io_error(errno));
  return {};
}

std::optional<fs::path> real_path(const fs::path& path) {
  if (has_nul(path.native())) return std::nullopt;
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

}  // namespace tavrix::bridge::detail
