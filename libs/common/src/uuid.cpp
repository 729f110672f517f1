/*
 * Makes random UUIDs, writes them as lower-case text, reads them back from four text forms and
 * hashes them. The bytes stand in the order the text shows them, so neither direction swaps any.
 * parse_uuid picks the form by length alone and takes off its wrapping; parse_digits then does the
 * rest, without looking at the version or variant bits.
 */
#include "tavrix/common/uuid.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "tavrix/common/random.hpp"

namespace tavrix {

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Gives the groups 8-4-4-4-12: 32 digits and 4 hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[bytes[i] >> 4]);
    s.push_back(kHex[bytes[i] & 0xF]);
  }
  return s;
}

Uuid new_uuid_v4() {
  Uuid u;
  // A failure ends the program, so no caller ever receives a UUID whose bytes were not filled.
  if (!random::secure_bytes(std::as_writable_bytes(std::span(u.bytes)))) {
    std::fputs("fatal: the secure random source is unavailable\n", stderr);
    std::abort();
  }
  // Only the high half changes: AB becomes 4B. With the two bits fixed below, 122 random bits
  // remain.
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return u;
}

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, with hyphens exactly where the 36-character form has them
// when `hyphens` is set.
std::optional<Uuid> parse_digits(std::string_view t, bool hyphens) noexcept {
  // The exact length keeps every index below in range, so the loop needs no further bounds check.
  if (t.size() != (hyphens ? 36u : 32u)) return std::nullopt;
  Uuid u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (t[pos++] != '-') return std::nullopt;
    }
    const int hi = hex_value(t[pos]);
    const int lo = hex_value(t[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

// Only `t` is folded, so `prefix` must be given in lower case.
bool starts_with_nocase(std::string_view t, std::string_view prefix) noexcept {
  if (t.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) noexcept {
  switch (text.size()) {
    case 32: return parse_digits(text, false);
    case 36: return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    case 45:
      // The prefix has 9 characters, and 9 + 36 makes the 45.
      if (!starts_with_nocase(text, "urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default: return std::nullopt;
  }
}

}  // namespace tavrix

std::size_t std::hash<tavrix::Uuid>::operator()(const tavrix::Uuid& u) const noexcept {
  std::uint64_t a, b;
  // The words are read in the host's byte order, so the hash can differ between machines.
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  // Random UUIDs are already uniform; mixing keeps crafted ones apart too.
  std::uint64_t h = a ^ (b + 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}
