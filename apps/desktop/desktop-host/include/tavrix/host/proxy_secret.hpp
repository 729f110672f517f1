#pragma once
// The session secret: 32 bytes from the secure random source as 64
// lower-case hexadecimal characters, and the file through which the
// session's shim learns it.

#include <filesystem>
#include <string>
#include <system_error>

#include "tavrix/common/result.hpp"

namespace tavrix::host {

inline constexpr std::size_t kSecretBytes = 32;
inline constexpr std::string_view kSecretFileName = "secret";

Result<std::string, std::error_code> make_session_secret();

// Creates the private run folder (with its parents) and the new secret file
// in it, writes a fresh secret (the 64 characters, no line end) and gives it.
// An existing file, or a link in its place, is refused rather than reused;
// a failed write leaves no file behind.
Result<std::string, std::error_code> write_secret_file(const std::filesystem::path& run_folder,
                                                       const std::filesystem::path& secret_file);

}  // namespace tavrix::host
