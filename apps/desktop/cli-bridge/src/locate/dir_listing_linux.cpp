/*
 * Lists a folder lazily over opendir and readdir: each call of the returned function gives one
 * entry, an error value for a failed read, or nothing once the listing is over. Copies of that
 * function share one stream and one failure count, so they advance together, and the stream closes
 * with the last copy.
 */
#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "dir_listing.hpp"

namespace tavrix::bridge::detail {

namespace {

// A stream whose reads keep failing would fail for ever: after this many
// failures in a row the listing ends.
constexpr int kFailuresInARow = 8;

}  // namespace

std::optional<DirListing> list_dir(const std::filesystem::path& dir) {
  std::shared_ptr<DIR> stream(::opendir(dir.c_str()), [](DIR* d) {
    if (d != nullptr) ::closedir(d);
  });
  if (!stream) return std::nullopt;
  auto failures = std::make_shared<int>(0);
  return DirListing([stream, failures, dir]() -> std::optional<Result<ListedEntry, std::error_code>> {
    for (;;) {
      if (*failures >= kFailuresInARow) return std::nullopt;
      // A null from readdir means either the end or a failure, and only errno tells which, so it
      // is cleared before each read.
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) {
        if (errno == 0) return std::nullopt;
        ++*failures;
        return Result<ListedEntry, std::error_code>(err(std::error_code(errno, std::generic_category())));
      }
      *failures = 0;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      return Result<ListedEntry, std::error_code>(ListedEntry{entry->d_name, dir / entry->d_name});
    }
  });
}

}  // namespace tavrix::bridge::detail
