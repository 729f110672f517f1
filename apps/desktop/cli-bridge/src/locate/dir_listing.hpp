#pragma once
// A folder's entries, one at a time: the platform's own listing.

#include <filesystem>
#include <optional>

#include "tavrix/bridge/locate.hpp"

namespace tavrix::bridge::detail {

// The entries of `dir` ("." and ".." left out), or none when it cannot be
// listed.
std::optional<DirListing> list_dir(const std::filesystem::path& dir);

}  // namespace tavrix::bridge::detail
