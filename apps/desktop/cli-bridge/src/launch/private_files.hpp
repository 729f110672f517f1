#pragma once
// The platform's private file and folder creation for the session files.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tavrix::bridge::detail {

// A new folder readable by the user alone; file_exists when it is there.
std::error_code make_private_dir(const std::filesystem::path& dir) noexcept;

}  // namespace tavrix::bridge::detail
