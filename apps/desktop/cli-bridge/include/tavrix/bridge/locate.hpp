#pragma once
// Finding a CLI's executable on the user's machine. Nothing is cached: each
// call searches anew, so a CLI installed while the program runs is seen.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "tavrix/bridge/environment.hpp"
#include "tavrix/bridge/provider.hpp"
#include "tavrix/common/result.hpp"

namespace tavrix::bridge {

// The search folders, in order, without duplicates (compared component by
// component: trailing or doubled separators and "." components aside).
// `home` is not empty; `path` and `appdata` are raw environment values.
std::vector<std::filesystem::path> cli_search_dirs(const std::filesystem::path& home,
                                                   const std::optional<std::string>& path,
                                                   const std::optional<std::string>& appdata);

// A search-path value cut into its entries, empty ones dropped.
std::vector<std::string> split_search_path(std::string_view value);

// The program names tried in each folder, in order.
std::vector<std::string> cli_candidate_names(Provider p);

// The first folder's match that is a regular file the user may execute
// (links followed), made absolute against the current folder.
std::optional<std::filesystem::path> find_cli_in_dirs(Provider p, const std::vector<std::filesystem::path>& dirs);

// The whole search, from HOME (else USERPROFILE), PATH and APPDATA of `env`.
// No usable home folder: none, without any search.
std::optional<std::filesystem::path> locate_cli(Provider p, const EnvPairs& env);
std::optional<std::filesystem::path> locate_cli(Provider p);  // this program's environment

// One step of a folder listing: the next entry, an entry that could not be
// read (its error), or none at the end.
struct ListedEntry {
  std::string name;
  std::filesystem::path path;
};
using DirListing = std::function<std::optional<Result<ListedEntry, std::error_code>>()>;

// The next entry of `listing` whose "bin" subfolder is a directory (links
// followed), as (entry name, entry/bin); entries that cannot be read are
// passed over. None at the end of the listing.
std::optional<std::pair<std::string, std::filesystem::path>> next_bin_dir(const DirListing& listing);

// The Node version folders under `nvm_node_dir` that hold a "bin" folder, as
// (entry name, entry/bin), sorted by name in descending byte order. A folder
// that cannot be listed gives none.
std::vector<std::pair<std::string, std::filesystem::path>> node_bin_dirs(const std::filesystem::path& nvm_node_dir);

}  // namespace tavrix::bridge
