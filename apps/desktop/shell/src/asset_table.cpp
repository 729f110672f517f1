/*
 * Answers requests for files from a table of Brotli-compressed assets. A request path is decoded,
 * looked up by binary search with fallbacks for application routes, unpacked and given a MIME
 * type. HTML pages also carry a content security policy, widened by the table's script hashes and
 * the page's own inline hashes.
 */
#include "tavrix/shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "tavrix/shell/csp.hpp"

namespace tavrix::shell {

// The assets must be sorted by path in byte order, or the search misses entries. lower_bound
// yields the first path not below the wanted one, so equality is still checked. The pointer refers
// into the table's storage.
const Asset* AssetTable::find(std::string_view path) const noexcept {
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != assets.end() && it->path == path ? &*it : nullptr;
}

// Needs inline_hashes sorted by page; a page without an entry gives an empty span.
std::span<const std::string_view> AssetTable::inline_hashes_of(std::string_view page) const noexcept {
  auto it = std::lower_bound(inline_hashes.begin(), inline_hashes.end(), page,
                             [](const PageInlineHashes& a, std::string_view p) { return a.page < p; });
  if (it != inline_hashes.end() && it->page == page) return it->hashes;
  return {};
}

Result<std::string, AssetError> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t written = out.size();
  auto rc = BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &written,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  // The recorded size must match exactly: longer data doesn't fit the buffer and fails to decode,
  // while shorter data is caught by the length check.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || written != asset.size) return err(AssetError::corrupt);
  return out;
}

std::string_view mime_type(std::string_view path) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTypes{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".wasm", "application/wasm"},
      {".png", "image/png"},
      {".webp", "image/webp"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".md", "text/markdown"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
      {".gz", "application/gzip"},
      {".br", "application/x-brotli"},
  }};
  // Each ending has a single dot, at its start, so none is the tail of another and the table's
  // order doesn't matter: "a.woff2" can't match ".woff". Case counts, so "A.PNG" falls through to
  // the default.
  for (const auto& [ending, type] : kTypes)
    if (path.size() >= ending.size() && path.substr(path.size() - ending.size()) == ending) return type;
  return "application/octet-stream";
}

bool is_html(std::string_view path) noexcept { return mime_type(path) == "text/html"; }

namespace {

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Request paths arrive percent-encoded ("a%20b.png"); the table holds the
// files' own names. A "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi = -1, lo = -1;
    // Two characters must follow the "%", so a cut-off "a%2" is kept as it is. Decoding runs once:
    // "%2520" becomes "%20", not a space.
    if (in[i] == '%' && i + 2 < in.size() && (hi = hex_digit(in[i + 1])) >= 0 && (lo = hex_digit(in[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

ServedAsset serve_asset(const AssetTable& table, std::string_view request_path, std::string_view policy) {
  const std::string decoded = percent_decode(request_path);
  std::string path = decoded;
  if (path.empty() || path == "/") path = "/index.html";
  const Asset* asset = table.find(path);
  // As the webview frameworks resolve assets: "{path}.html", then
  // "{path}/index.html", then the start page, so a reload on one of the
  // application's own routes shows the application.
  if (!asset) {
    // "/docs" tries "/docs.html", "/docs/index.html" and then "/index.html". A missing image
    // therefore also gets the start page with status 200; a 404 needs a table without
    // "/index.html".
    for (std::string candidate : {path + ".html", path + (path.ends_with('/') ? "" : "/") + "index.html",
                                  std::string("/index.html")}) {
      if ((asset = table.find(candidate))) {
        // From here on path names the file really served, so the MIME type and inline hashes below
        // belong to that file and not to the requested route.
        path = std::move(candidate);
        break;
      }
    }
  }
  if (!asset) return ServedAsset{404, "text/plain", "not found", std::nullopt};
  auto body = decompress(*asset);
  if (!body) return ServedAsset{500, "text/plain", "corrupt asset", std::nullopt};
  ServedAsset out{200, mime_type(path), std::move(body).value(), std::nullopt};
  if (is_html(path))
    out.content_security_policy =
        page_content_security_policy(policy, table.script_hashes, table.inline_hashes_of(path));
  return out;
}

}  // namespace tavrix::shell
