/*
 * Deletes the history the two CLIs keep about sessions run under our work base, or about one
 * session folder. delete_history refuses a base that is not absolute, then picks the search:
 * Claude's project folders are recognised by their encoded names, Codex's rollout files by the
 * working folder recorded in their first line. Both searches bring paths to canonical form before
 * comparing, hand each match to the caller's remover and count it. A history folder that cannot be
 * opened or listed adds nothing to the count, while a failed removal ends the call with its error.
 */
#include "tavrix/bridge/history.hpp"

#include <utility>
#include <vector>

#include "open_dir.hpp"
#include "tavrix/bridge/history_rules.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge {

namespace fs = std::filesystem;

namespace {

// One separator between a base and a name; an empty base leaves the name
// relative to the current folder.
fs::path join(const fs::path& base, std::string_view name) {
  // The text is appended by hand because the path operator "/" would let a name that starts with
  // '/' replace the base.
  std::string b = base.native();
  if (b.empty()) return fs::path(name);
  if (b.back() != '/') b += '/';
  b += name;
  return fs::path(std::move(b));
}

Result<std::uint64_t, HistoryError> delete_claude(const HistoryRoots& roots, const fs::path& work_base,
                                                  const std::optional<fs::path>& session_dir,
                                                  const HistoryRemover& remove) {
  auto projects = detail::OpenDir::open(join(roots.claude_dir, "projects"));
  if (!projects) return std::uint64_t{0};
  auto entries = projects->list();
  if (!entries) return std::uint64_t{0};

  // The ending "-s-" stands for the separator and the "s-" that opens a session folder's name. If
  // the base encodes to "-data-w", the prefix is "-data-w-s-", so "-data-w2-s-x" is left alone.
  // The prefix is required even when one session is asked for.
  const std::string prefix = encode_project_dir(work_base) + "-s-";
  const std::optional<std::string> wanted =
      session_dir ? std::optional<std::string>(encode_project_dir(*session_dir)) : std::nullopt;
  std::uint64_t count = 0;
  for (const auto& entry : *entries) {
    // Names are matched as text; the entry is removed by its own bytes.
    const std::string name = utf8::to_lossy(entry.name);
    if (!name.starts_with(prefix)) continue;
    if (wanted && name != *wanted) continue;
    if (!projects->is_folder(entry.name)) continue;
    auto removed = remove(HistoryItem(*projects, entry.name, HistoryItem::Kind::ProjectFolder));
    // Items removed before the failure stay removed, but their count is not reported.
    if (!removed) return err(std::move(removed).error());
    ++count;
  }
  return count;
}

Result<std::uint64_t, HistoryError> delete_codex(const HistoryRoots& roots, const fs::path& work_base,
                                                 const std::optional<fs::path>& session_dir,
                                                 const HistoryRemover& remove) {
  // Canonical forms are worked out once, before the walk; a path that has none is compared as it
  // was given.
  const std::string base = canonical_history_path(work_base).value_or(work_base).native();
  std::optional<std::string> session;
  if (session_dir) session = canonical_history_path(*session_dir).value_or(*session_dir).native();

  // The recorded folder is made canonical too, so one written through a link still matches. When a
  // session is given, only equality with it counts and the base is not consulted.
  auto qualifies = [&](const std::string& cwd_text) {
    auto cwd = canonical_history_path(fs::path(cwd_text));
    if (!cwd) return false;
    return session ? same_path(cwd->native(), *session) : lies_strictly_inside(cwd->native(), base);
  };

  // Depth first, one open folder per level: links to folders are never
  // followed, so the walk cannot loop or leave the sessions folder.
  struct Level {
    detail::OpenDir dir;
    std::vector<detail::FolderEntry> entries;
    // An index rather than an iterator, so a level keeps its place when the vector of levels grows
    // and moves it.
    std::size_t next = 0;
  };
  std::vector<Level> levels;
  auto enter = [&](std::optional<detail::OpenDir> dir) {
    if (!dir) return;  // a folder that cannot be opened holds nothing for us
    auto entries = dir->list();
    if (!entries) return;
    levels.push_back(Level{std::move(*dir), std::move(*entries)});
  };
  enter(detail::OpenDir::open(join(roots.codex_home, "sessions")));

  std::uint64_t count = 0;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.entries.size()) {
      levels.pop_back();
      continue;
    }
    // The index moves on before any descent, so once a subfolder's level is popped the walk
    // resumes with the entry after it.
    const detail::FolderEntry& entry = level.entries[level.next++];
    if (entry.type == detail::EntryType::Folder) {
      // enter may grow `levels` and so invalidate `level`; nothing may use that reference after
      // this call, hence the immediate continue.
      enter(level.dir.open_child(entry.name));
      continue;
    }
    // The name is tested before the file is opened, so other files cost no read. Links and other
    // special entries are passed over here.
    if (entry.type != detail::EntryType::File || !is_rollout_name(entry.name)) continue;
    auto line = level.dir.read_first_line(entry.name, kMaxRolloutHeader);
    if (!line) continue;
    auto cwd = rollout_cwd(*line);
    if (!cwd || !qualifies(*cwd)) continue;
    auto removed = remove(HistoryItem(level.dir, entry.name, HistoryItem::Kind::RolloutFile));
    if (!removed) return err(std::move(removed).error());
    ++count;
  }
  return count;
}

}  // namespace

// A home folder is required even when CLAUDE_CONFIG_DIR and CODEX_HOME are both set; each of these
// replaces only its own CLI's default folder.
std::optional<HistoryRoots> default_history_roots(const EnvPairs& env) {
  std::optional<std::string> home = env_value(env, "HOME");
  if (!home) home = env_value(env, "USERPROFILE");
  if (!home) return std::nullopt;
  HistoryRoots roots;
  auto claude = env_value(env, "CLAUDE_CONFIG_DIR");
  roots.claude_dir = claude ? fs::path(*claude) : join(fs::path(*home), ".claude");
  auto codex = env_value(env, "CODEX_HOME");
  roots.codex_home = codex ? fs::path(*codex) : join(fs::path(*home), ".codex");
  return roots;
}

std::optional<HistoryRoots> default_history_roots() { return default_history_roots(inherited_environment()); }

fs::path HistoryItem::path() const { return join(dir_->path(), name_); }

// Removal goes through the folder the item was found in, by name, and not through the joined text
// that path() gives.
Result<void, HistoryError> remove_history_item(const HistoryItem& item) { return item.dir().remove(item.name()); }

// A path holding a zero byte has no canonical form, and a relative one comes back unchanged.
// Session folders are often gone by the time their history is deleted, so a missing path must
// still yield a comparable result.
std::optional<fs::path> canonical_history_path(const fs::path& path) {
  const std::string& text = path.native();
  if (text.find('\0') != std::string::npos) return std::nullopt;
  if (!text.starts_with('/')) return path;
  if (auto real = detail::real_path(path)) return real;
  // The longest leading part that exists gives the real place; the rest is
  // gone, so no link in it can matter and it is resolved by its text.
  const PathParts parts = path_parts(text);
  // The full path has just failed, so n starts one part short and falls to 0, which tries "/"
  // alone. With "/tmp" a link to "/private/tmp" and "/tmp/w/s-1" gone along with "w", "/tmp/w"
  // fails, "/tmp" resolves, and the result is "/private/tmp/w/s-1".
  for (std::size_t n = parts.parts.size(); n-- > 0;) {
    std::string lead = "/";
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) lead += '/';
      lead += parts.parts[i];
    }
    auto real = detail::real_path(fs::path(lead));
    if (!real) continue;
    std::string whole = real->native();
    for (std::size_t i = n; i < parts.parts.size(); ++i) {
      whole += '/';
      whole += parts.parts[i];
    }
    return fs::path(lexically_normal(whole));
  }
  return fs::path(lexically_normal(text));
}

std::string encode_project_dir(const fs::path& path) {
  const fs::path canonical = canonical_history_path(path).value_or(path);
  // The lossy conversion must match the one delete_claude applies to entry names, or names with
  // invalid UTF-8 would not compare equal.
  return dash_non_alnum(utf8::to_lossy(canonical.native()));
}

Result<std::uint64_t, HistoryError> delete_history(Provider provider, const HistoryRoots& roots,
                                                   const fs::path& work_base,
                                                   const std::optional<fs::path>& session_dir,
                                                   const HistoryRemover& remove) {
  // An empty base is refused here as well. A relative one would stay relative in
  // canonical_history_path and could not be compared with absolute folders.
  if (!work_base.native().starts_with('/'))
    return err(HistoryError{HistoryErrorKind::InvalidInput, std::string(kRelativeWorkBaseText)});
  return provider == Provider::Claude ? delete_claude(roots, work_base, session_dir, remove)
                                      : delete_codex(roots, work_base, session_dir, remove);
}

// Zero deletions is a success and reads {"deleted":0}; only a removal error or a refused base
// becomes a failure.
Result<std::string, CommandFailure> history_delete_reply(const Result<std::uint64_t, HistoryError>& outcome) {
  if (!outcome)
    return err(CommandFailure{"cli_crashed", "could not delete the CLI history: " + outcome.error().text});
  return "{\"deleted\":" + std::to_string(*outcome) + "}";
}

}  // namespace tavrix::bridge
