#pragma once
// The embedded web application: every file of the bundle, Brotli-compressed
// at build time, with the CSP hashes of its scripts. The tables are static
// data of the program; nothing is recomputed or copied at run time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrix/common/result.hpp"

namespace tavrix::shell {

struct Asset {
  std::string_view path;       // "/index.html": "/"-separated, leading "/"
  const std::uint8_t* brotli;  // compressed bytes
  std::size_t brotli_size;
  std::size_t size;            // uncompressed size
};

struct PageInlineHashes {
  std::string_view page;  // path of an HTML page
  std::span<const std::string_view> hashes;
};

struct AssetTable {
  std::span<const Asset> assets;                // sorted by path
  std::span<const std::string_view> script_hashes;  // one per .js/.mjs file
  std::span<const PageInlineHashes> inline_hashes;  // sorted by page

  const Asset* find(std::string_view path) const noexcept;
  std::span<const std::string_view> inline_hashes_of(std::string_view page) const noexcept;
};

// The table compiled into this program.
AssetTable embedded_assets() noexcept;

enum class AssetError { corrupt };
Result<std::string, AssetError> decompress(const Asset& asset);

// Media type by file ending; "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path) noexcept;
bool is_html(std::string_view path) noexcept;

// A served file: status, media type, body and extra headers (the CSP of an
// HTML page).
struct ServedAsset {
  int status;
  std::string_view mime;
  std::string body;
  std::optional<std::string> content_security_policy;
};

// `path` is the request's, percent-encoded; "/" serves "/index.html". A path
// that is not in the table is tried as "{path}.html", then "{path}/index.html",
// then the start page "/index.html"; 404 only when none of them is there.
// `policy` is the configured CSP, extended per page with the table's hashes.
ServedAsset serve_asset(const AssetTable& table, std::string_view path, std::string_view policy);

}  // namespace tavrix::shell
