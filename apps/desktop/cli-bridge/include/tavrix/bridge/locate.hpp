#pragma once
// Finding a CLI's executable on the user's machine. Nothing is cached: each
// call searches anew, so a CLI installed while the program runs is seen.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrix/bridge/environment.hpp"
#include "tavrix/bridge/provider.hpp"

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

// The Node version folders under `nvm_node_dir` that hold a "bin" folder, as
// (entry name, entry/bin), sorted by name in descending byte order.
std::vector<std::pair<std::string, std::filesystem::path>> node_bin_dirs(const std::filesystem::path& nvm_node_dir);

}  // namespace tavrix::bridge
