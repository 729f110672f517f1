#pragma once
// The shim's start-up configuration: which loopback host to call and the
// session secret that opens it. Pure logic; the caller supplies the
// environment and the file reader.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/common/result.hpp"

namespace tavrix::shim {

inline constexpr std::string_view kVersionText = "tavrix-mcp 0.1.0";
inline constexpr std::chrono::seconds kCallTimeout{30};
// A session secret is 64 characters; anything near this size is a wrong path.
inline constexpr std::size_t kSecretFileCap = 4096;

struct ShimConfig {
  std::string base_url;   // "http://127.0.0.1:<port as written>"
  std::uint16_t port = 0; // the port's decimal value
  std::string secret;
  std::chrono::steady_clock::duration call_timeout = kCallTimeout;
};

enum class StartError { secret_unavailable, host_url_invalid };
// The fixed standard-error text of each failure.
std::string_view to_text(StartError e) noexcept;

struct HostUrl {
  std::string base_url;
  std::uint16_t port = 0;
};

// Strict form "http://127.0.0.1:<1-5 digits>" with at most one trailing "/".
// The port keeps its leading zeros in the text and is read in decimal.
std::optional<HostUrl> normalize_host_url(std::string_view text);

// The secret from the file's bytes: valid UTF-8, trimmed of white space, not
// empty, and free of CR, LF and NUL (it travels in an HTTP header).
std::optional<std::string> secret_from_file_bytes(std::string_view bytes);

// Reads the environment (a missing or non-UTF-8 value is a failure) and the
// secret file, secret first.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
Result<ShimConfig, StartError> load_config(const EnvLookup& env, const FileReader& read_file);

}  // namespace tavrix::shim
