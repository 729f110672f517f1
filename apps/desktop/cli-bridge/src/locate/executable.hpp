#pragma once
// Whether a file is one the user may run: the platform's own test.

#include <filesystem>

namespace tavrix::bridge::detail {

// A regular file (links followed) that the user may execute.
bool is_runnable_file(const std::filesystem::path& p) noexcept;

}  // namespace tavrix::bridge::detail
