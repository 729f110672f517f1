#pragma once
// Deleting the CLI history that desktop sessions leave behind: the Claude
// project folders named after a session work folder, and the Codex rollout
// files whose recorded working folder is one. Nothing else in the CLIs'
// folders is read or changed. Plain blocking file work: callers on the
// runtime run it on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tavrix/bridge/command_failure.hpp"
#include "tavrix/bridge/environment.hpp"
#include "tavrix/bridge/provider.hpp"
#include "tavrix/common/result.hpp"

namespace tavrix::bridge {

// Where the two CLIs keep their data.
struct HistoryRoots {
  std::filesystem::path claude_dir;  // the Claude Code CLI's configuration folder
  std::filesystem::path codex_home;  // the Codex CLI's home folder
  friend bool operator==(const HistoryRoots&, const HistoryRoots&) = default;
};

// Home: HOME if set (even empty, which leaves the roots relative), else
// USERPROFILE if set, else none. Then CLAUDE_CONFIG_DIR, else home/.claude;
// CODEX_HOME, else home/.codex. Values are used as given, unchecked.
std::optional<HistoryRoots> default_history_roots(const EnvPairs& env);
std::optional<HistoryRoots> default_history_roots();  // this program's environment

enum class HistoryErrorKind : std::uint8_t { InvalidInput, Io };

struct HistoryError {
  HistoryErrorKind kind = HistoryErrorKind::Io;
  std::string text;  // the system's text of an I/O error
  friend bool operator==(const HistoryError&, const HistoryError&) = default;
};

inline constexpr std::string_view kRelativeWorkBaseText = "work base must be an absolute path";

// The first line of a rollout is read up to this many bytes before its line
// feed (the CLI's own line limit); a longer one leaves the file alone.
inline constexpr std::size_t kMaxRolloutHeader = std::size_t{16} << 20;

namespace detail {
class OpenDir;
}

// One item found for deletion: an entry of a folder the deletion holds open,
// removed through that folder, never through a path looked up again.
class HistoryItem {
 public:
  enum class Kind : std::uint8_t {
    ProjectFolder,  // with everything in it; a link to a folder goes as the link alone
    RolloutFile,
  };
  HistoryItem(const detail::OpenDir& dir, std::string name, Kind kind) noexcept
      : dir_(&dir), name_(std::move(name)), kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  const std::string& name() const noexcept { return name_; }  // the entry's own bytes
  std::filesystem::path path() const;                          // for messages and tests
  const detail::OpenDir& dir() const noexcept { return *dir_; }

 private:
  const detail::OpenDir* dir_;
  std::string name_;
  Kind kind_;
};

// Removes one item for real. A file or folder already gone counts as removed.
Result<void, HistoryError> remove_history_item(const HistoryItem& item);

using HistoryRemover = std::function<Result<void, HistoryError>(const HistoryItem&)>;

// The name of the Claude project folder for `path`: its canonical form (see
// `canonical_history_path`), lossily as text, then `dash_non_alnum`.
std::string encode_project_dir(const std::filesystem::path& path);

// An absolute path made canonical as far as it exists (links resolved) and
// lexically normal after that, so a folder that is gone still compares by its
// real place. A relative path stays as given (it names no folder of ours);
// a path holding a NUL byte has no canonical form.
std::optional<std::filesystem::path> canonical_history_path(const std::filesystem::path& path);

// Deletes the provider's history of every desktop session (no `session_dir`)
// or of one session: the count of removed items. `work_base` is the
// provider's work folder (the CLI data root, the provider's folder name,
// "work") and must be absolute. Folders that cannot be listed and files that
// cannot be read count as holding nothing; the first failed removal ends the
// deletion with its error, and what was removed before it stays removed.
Result<std::uint64_t, HistoryError> delete_history(Provider provider, const HistoryRoots& roots,
                                                   const std::filesystem::path& work_base,
                                                   const std::optional<std::filesystem::path>& session_dir,
                                                   const HistoryRemover& remove = remove_history_item);

// The `cli_history_delete` answer: {"deleted":N}, or "cli_crashed" with
// "could not delete the CLI history: " and the error's text.
Result<std::string, CommandFailure> history_delete_reply(const Result<std::uint64_t, HistoryError>& outcome);

}  // namespace tavrix::bridge
