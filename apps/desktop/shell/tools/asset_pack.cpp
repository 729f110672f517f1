// Build-time packer of the web application bundle: every file Brotli-compressed
// into one blob, the CSP hash of every script file and of each HTML page's
// inline scripts, and a C++ source that links the blob and its index into the
// program as static data.
//
//   tavrix-asset-pack <bundle folder> <output .cpp> <output .bin> [quality]

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;  // "/a/b.js"
  std::string data;  // uncompressed
  std::string packed;
};

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = std::move(ss).str();
  return static_cast<bool>(in) || in.eof();
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<char*>(digest), len));
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The HTML parser turns CR LF and a lone CR into LF before a script's text
// exists, and the page's CSP hash is taken over that text.
std::string normalize_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The text of every inline script element (one without a src attribute).
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t pos = 0;
  std::size_t scanned = 0;  // markup before this is outside any comment
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    // A "<script" inside a comment starts no element. Scripts are skipped
    // whole below, so a "<!--" found here is markup, not script text.
    std::size_t comment = low.find("<!--", scanned);
    if (comment != std::string::npos && comment < pos) {
      std::size_t comment_end = low.find("-->", comment + 4);
      if (comment_end == std::string::npos) break;
      scanned = pos = comment_end + 3;
      continue;
    }
    std::size_t after = pos + 7;
    if (after < low.size() && !(std::isspace(static_cast<unsigned char>(low[after])) || low[after] == '>' ||
                                low[after] == '/')) {
      pos = after;
      continue;
    }
    // The start tag ends at the first '>' outside a quoted attribute value.
    std::size_t i = after;
    char quote = 0;
    for (; i < low.size(); ++i) {
      char c = low[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    if (i >= low.size()) break;
    std::string tag = low.substr(after, i - after);
    bool has_src = false;
    for (std::size_t s = tag.find("src"); s != std::string::npos; s = tag.find("src", s + 3)) {
      bool starts = s == 0 || std::isspace(static_cast<unsigned char>(tag[s - 1]));
      std::size_t e = s + 3;
      while (e < tag.size() && std::isspace(static_cast<unsigned char>(tag[e]))) ++e;
      if (starts && (e >= tag.size() || tag[e] == '=' || std::isspace(static_cast<unsigned char>(tag[e])) ||
                     tag[e] == '/')) {
        has_src = true;
        break;
      }
    }
    std::size_t body = i + 1;
    std::size_t close = low.find("</script", body);
    if (close == std::string::npos) break;
    if (!has_src) out.push_back(normalize_newlines(std::string_view(html).substr(body, close - body)));
    scanned = pos = close + 8;
  }
  return out;
}

bool compress(const std::string& in, std::string& out, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return false;
  out.resize(size);
  return true;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: tavrix-asset-pack <bundle folder> <output .cpp> <output .bin> [quality]\n";
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_cpp = argv[2];
  const fs::path out_bin = argv[3];
  int quality = argc > 4 ? std::atoi(argv[4]) : 9;
  if (quality < 0 || quality > 11) quality = 9;

  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    std::cerr << "tavrix-asset-pack: not a folder: " << root << "\n";
    return 1;
  }
  std::vector<Entry> entries;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    Entry e;
    e.path = "/" + fs::relative(it->path(), root, ec).generic_string();
    if (!read_file(it->path(), e.data)) {
      std::cerr << "tavrix-asset-pack: cannot read " << it->path() << "\n";
      return 1;
    }
    entries.push_back(std::move(e));
  }
  if (ec) {
    std::cerr << "tavrix-asset-pack: cannot walk " << root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  std::string blob;
  std::vector<std::size_t> offsets;
  for (auto& e : entries) {
    if (ends_with(e.path, ".js") || ends_with(e.path, ".mjs")) script_hashes.push_back(sha256_source(e.data));
    if (ends_with(e.path, ".html") || ends_with(e.path, ".htm")) {
      std::vector<std::string> hashes;
      for (const auto& s : inline_scripts(e.data)) hashes.push_back(sha256_source(s));
      pages.emplace_back(e.path, std::move(hashes));
    }
    if (!compress(e.data, e.packed, quality)) {
      std::cerr << "tavrix-asset-pack: cannot compress " << e.path << "\n";
      return 1;
    }
    offsets.push_back(blob.size());
    blob += e.packed;
  }

  {
    std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
    bin.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!bin) {
      std::cerr << "tavrix-asset-pack: cannot write " << out_bin << "\n";
      return 1;
    }
  }

  std::ostringstream o;
  o << "// Generated by tavrix-asset-pack from the web application bundle. Do not edit.\n"
    << "#include <cstdint>\n#include \"tavrix/shell/asset_table.hpp\"\n\n"
    // The blob's digest makes this source change whenever the blob does, so
    // a compiler cache never reuses an object with stale data.
    << "// blob sha256 " << sha256_hex(blob) << "\n"
    << "__asm__(" << cpp_string(".section .rodata\n.balign 16\n.local tavrix_asset_blob\ntavrix_asset_blob:\n.incbin " +
                                cpp_string(fs::absolute(out_bin).string()) + "\n.byte 0\n.previous\n")
    << ");\n"
    << "extern \"C\" const std::uint8_t tavrix_asset_blob[] __asm__(\"tavrix_asset_blob\");\n\n"
    << "namespace tavrix::shell {\nnamespace {\n\n";
  o << "const Asset kAssets[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i)
    o << "    {" << cpp_string(entries[i].path) << ", tavrix_asset_blob + " << offsets[i] << ", "
      << entries[i].packed.size() << ", " << entries[i].data.size() << "},\n";
  if (entries.empty()) o << "    {\"\", nullptr, 0, 0},\n";
  o << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) o << "    " << cpp_string(h) << ",\n";
  if (script_hashes.empty()) o << "    \"\",\n";
  o << "};\n\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    o << "const std::string_view kInline" << i << "[] = {";
    for (const auto& h : pages[i].second) o << cpp_string(h) << ", ";
    if (pages[i].second.empty()) o << "\"\"";
    o << "};\n";
  }
  o << "\nconst PageInlineHashes kPages[] = {\n";
  for (std::size_t i = 0; i < pages.size(); ++i)
    o << "    {" << cpp_string(pages[i].first) << ", std::span<const std::string_view>(kInline" << i << ", "
      << pages[i].second.size() << ")},\n";
  if (pages.empty()) o << "    {\"\", {}},\n";
  o << "};\n\n}  // namespace\n\n"
    << "AssetTable embedded_assets() noexcept {\n"
    << "  return AssetTable{std::span<const Asset>(kAssets, " << entries.size() << "),\n"
    << "                    std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "),\n"
    << "                    std::span<const PageInlineHashes>(kPages, " << pages.size() << ")};\n"
    << "}\n\n}  // namespace tavrix::shell\n";

  std::ofstream cpp(out_cpp, std::ios::trunc);
  cpp << o.str();
  if (!cpp) {
    std::cerr << "tavrix-asset-pack: cannot write " << out_cpp << "\n";
    return 1;
  }
  std::cout << "tavrix-asset-pack: " << entries.size() << " files, " << blob.size() << " compressed bytes, "
            << script_hashes.size() << " script hashes, " << pages.size() << " pages\n";
  return 0;
}
