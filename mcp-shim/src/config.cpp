/*
 * Turns two environment variables and one file into a ready ShimConfig, or into the first failure
 * met. load_config drives the work: it fetches the raw values through the caller's callbacks and
 * passes them to two pure checkers, one for the secret bytes and one for the URL. No state is kept
 * between calls. The URL is looked at only after the secret has passed, so a bad secret hides a
 * bad URL.
 */
#include "tavrix/shim/config.hpp"

#include "tavrix/common/unicode.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::shim {

std::string_view to_text(StartError e) noexcept {
  switch (e) {
    case StartError::secret_unavailable: return "secret_unavailable";
    case StartError::host_url_invalid: return "host_url_invalid";
  }
  return "secret_unavailable";
}

std::optional<HostUrl> normalize_host_url(std::string_view text) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (text.size() < prefix.size() + 1 || text.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view port = text.substr(prefix.size());
  if (!port.empty() && port.back() == '/') port.remove_suffix(1);
  if (port.empty() || port.size() > 5) return std::nullopt;
  // At most five digits get this far, so the value peaks at 99999 and cannot overflow before the
  // range check.
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  HostUrl url;
  url.base_url.reserve(prefix.size() + port.size());
  url.base_url.append(prefix).append(port);
  url.port = static_cast<std::uint16_t>(value);
  return url;
}

std::optional<std::string> secret_from_file_bytes(std::string_view bytes) {
  if (!utf8::is_valid(bytes)) return std::nullopt;
  // Trimming comes first so that a final line feed in the file is harmless; only a break inside
  // the secret is refused below.
  std::string_view trimmed = unicode::trim_white_space(bytes);
  if (trimmed.empty()) return std::nullopt;
  // A header value cannot carry these; sending a cut or split secret would be
  // worse than refusing it.
  if (trimmed.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return std::nullopt;
  return std::string(trimmed);
}

Result<ShimConfig, StartError> load_config(const EnvLookup& env, const FileReader& read_file) {
  auto secret_path = env("TAVRIX_SECRET_FILE");
  if (!secret_path || !utf8::is_valid(*secret_path)) return err(StartError::secret_unavailable);
  auto bytes = read_file(*secret_path);
  if (!bytes) return err(StartError::secret_unavailable);
  auto secret = secret_from_file_bytes(*bytes);
  if (!secret) return err(StartError::secret_unavailable);

  auto url_text = env("TAVRIX_HOST_URL");
  if (!url_text || !utf8::is_valid(*url_text)) return err(StartError::host_url_invalid);
  auto url = normalize_host_url(*url_text);
  if (!url) return err(StartError::host_url_invalid);

  ShimConfig cfg;
  cfg.base_url = std::move(url->base_url);
  cfg.port = url->port;
  cfg.secret = std::move(*secret);
  return cfg;
}

}  // namespace tavrix::shim
