/*
 * Finds a provider's CLI on disk. locate_cli takes the home folder from the environment,
 * cli_search_dirs builds a list of folders from PATH, fixed install places and places under home,
 * and find_cli_in_dirs returns the first runnable match. List order is therefore priority: PATH
 * entries lead, and a repeated folder keeps its earliest place. Without a home folder no search is
 * made, even if PATH is set.
 */
#include <algorithm>
#include <system_error>

#include "dir_listing.hpp"
#include "executable.hpp"
#include "tavrix/bridge/locate.hpp"

namespace tavrix::bridge {

namespace fs = std::filesystem;

namespace {

// Path identity for de-duplication: rootedness plus the components, with
// empty and "." components dropped and either slash taken as a separator.
struct PathKey {
  bool rooted = false;
  std::vector<std::string> parts;
  friend bool operator==(const PathKey&, const PathKey&) = default;
};

// "/a//./b/" and "/a/b" both give a rooted key with parts a and b, while "a/b" differs by not
// being rooted. A ".." stays as a part, since nothing is resolved against the disk.
PathKey key_of(const std::string& p) {
  PathKey k;
  k.rooted = !p.empty() && (p.front() == '/' || p.front() == '\\');
  std::string part;
  auto flush = [&] {
    if (!part.empty() && part != ".") k.parts.push_back(part);
    part.clear();
  };
  for (char c : p) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      part += c;
    }
  }
  flush();
  return k;
}

// Keeps the first spelling of each folder in the order added. Both vectors grow together, and
// take() moves the folders out, so it has to be the last call.
class DirList {
 public:
  void add(fs::path p) {
    const std::string text = p.string();
    if (text.empty()) return;
    PathKey k = key_of(text);
    if (std::find(keys_.begin(), keys_.end(), k) != keys_.end()) return;
    keys_.push_back(std::move(k));
    dirs_.push_back(std::move(p));
  }
  std::vector<fs::path> take() { return std::move(dirs_); }

 private:
  std::vector<fs::path> dirs_;
  std::vector<PathKey> keys_;
};

// One separator between base and the relative text, which keeps its own "/".
fs::path join(const fs::path& base, std::string_view rel) {
  std::string b = base.string();
  if (b.empty()) return fs::path(rel);
  if (b.back() != '/') b += '/';
  b += rel;
  return fs::path(b);
}

}  // namespace

std::vector<std::string> split_search_path(std::string_view value) {
  // POSIX: entries are separated by ':' with no quoting.
  std::vector<std::string> out;
  std::size_t start = 0;
  // `start` ends one past the size, which stops the loop even for an empty value. "/a::/b" gives
  // "/a" and "/b": empty entries are dropped.
  while (start <= value.size()) {
    std::size_t end = value.find(':', start);
    if (end == std::string_view::npos) end = value.size();
    if (end > start) out.emplace_back(value.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Each call moves the listing on past the entry it returns, so repeated calls walk the folder
// once.
std::optional<std::pair<std::string, fs::path>> next_bin_dir(const DirListing& listing) {
  while (auto entry = listing()) {
    if (!*entry) continue;  // an entry that cannot be read is passed over
    fs::path bin = (*entry)->path / "bin";
    std::error_code ec;
    if (fs::is_directory(bin, ec) && !ec) return std::pair{std::move((*entry)->name), std::move(bin)};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, fs::path>> node_bin_dirs(const fs::path& nvm_node_dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  auto listing = detail::list_dir(nvm_node_dir);
  if (!listing) return out;
  while (auto dir = next_bin_dir(*listing)) out.push_back(std::move(*dir));
  // A folder listing has no fixed order; without the sort, the pick among several installed
  // versions could vary.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return out;
}

std::vector<fs::path> cli_search_dirs(const fs::path& home, const std::optional<std::string>& path,
                                      const std::optional<std::string>& appdata) {
  DirList list;
  if (path)
    for (auto& entry : split_search_path(*path)) list.add(fs::path(entry));
  list.add("/opt/homebrew/bin");
  list.add("/usr/local/bin");
  for (std::string_view rel : {".npm-global/bin", ".local/bin", ".claude/local", ".volta/bin", ".bun/bin"})
    list.add(join(home, rel));
  for (auto& [name, bin] : node_bin_dirs(join(home, ".nvm/versions/node"))) list.add(bin);
  if (appdata) list.add(join(fs::path(*appdata), "npm"));
  return list.take();
}

std::vector<std::string> cli_candidate_names(Provider p) {
  // The ".cmd" and ".exe" forms belong to Windows.
  return {std::string(program_name(p))};
}

std::optional<fs::path> find_cli_in_dirs(Provider p, const std::vector<fs::path>& dirs) {
  const auto names = cli_candidate_names(p);
  for (const auto& dir : dirs) {
    for (const auto& name : names) {
      fs::path candidate = dir / name;
      if (!detail::is_runnable_file(candidate)) continue;
      // A relative PATH entry such as "tools" gives a relative candidate. It is joined to the
      // current folder, so the result still names the same file if that folder changes later.
      if (candidate.is_absolute()) return candidate;
      std::error_code ec;
      fs::path cwd = fs::current_path(ec);
      if (ec) return std::nullopt;
      return cwd / candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> locate_cli(Provider p, const EnvPairs& env) {
  std::optional<std::string> home = env_value(env, "HOME");
  // An empty HOME is treated like an unset one.
  if (!home || home->empty()) home = env_value(env, "USERPROFILE");
  if (!home || home->empty()) return std::nullopt;
  return find_cli_in_dirs(p, cli_search_dirs(fs::path(*home), env_value(env, "PATH"), env_value(env, "APPDATA")));
}

std::optional<fs::path> locate_cli(Provider p) { return locate_cli(p, inherited_environment()); }

}  // namespace tavrix::bridge
