#pragma once
// The platform's part of the history deletion: folders held open while their
// entries are looked at, so nothing is reached through a link below the
// folder first opened, and every removal goes through the entry itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/bridge/history.hpp"

namespace tavrix::bridge::detail {

// What an entry is, as seen without following it.
enum class EntryType : std::uint8_t { Folder, Link, File, Other };

struct FolderEntry {
  std::string name;  // the entry's own bytes
  EntryType type;
};

class OpenDir {
 public:
  // Opens `path`, following links on the way (the roots are the user's to
  // place); none if it is no folder that can be opened.
  static std::optional<OpenDir> open(const std::filesystem::path& path);

  OpenDir(OpenDir&& other) noexcept;
  OpenDir& operator=(OpenDir&& other) noexcept;
  OpenDir(const OpenDir&) = delete;
  OpenDir& operator=(const OpenDir&) = delete;
  ~OpenDir();

  const std::filesystem::path& path() const noexcept { return path_; }

  // The entries, sorted by name; none if the folder cannot be read. An entry
  // whose type cannot be learnt is left out.
  std::optional<std::vector<FolderEntry>> list() const;

  // The sub-folder `name`, never through a link.
  std::optional<OpenDir> open_child(const std::string& name) const;

  // Whether `name` is a folder or a link to one.
  bool is_folder(const std::string& name) const;

  // The first line of the regular file `name` (never through a link, never a
  // FIFO or device), up to and including its line feed or to the end of the
  // file; none if it cannot be read or holds more than `max_bytes` before its
  // line feed.
  std::optional<std::string> read_first_line(const std::string& name, std::size_t max_bytes) const;

  // Removes the entry `name`: a folder with everything in it, its links as
  // links; anything else as the entry alone. Gone already is no error.
  Result<void, HistoryError> remove(const std::string& name) const;

 private:
  OpenDir(std::intptr_t handle, std::filesystem::path path) noexcept : handle_(handle), path_(std::move(path)) {}

  std::intptr_t handle_;
  std::filesystem::path path_;
};

// The real path of an existing `path` (links resolved), else none.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path);

}  // namespace tavrix::bridge::detail
