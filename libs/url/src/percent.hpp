#pragma once
// Percent-encode sets of the URL Standard as byte tables. Every byte of a
// non-ASCII code point is in every set, so encoding a byte at a time is the
// same as UTF-8 percent-encoding the code point.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrix::url::detail {

enum EncodeSet : std::uint8_t {
  kC0Control = 1,
  kFragment = 2,
  kQuery = 4,
  kSpecialQuery = 8,
  kPath = 16,
  kUserinfo = 32,
};

constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool c0 = c < 0x20 || c > 0x7E;
    const bool fragment = c0 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    const bool query = c0 || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    const bool special_query = query || c == '\'';
    const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                          (c >= '[' && c <= '^') || c == '|';
    t[c] = static_cast<std::uint8_t>((c0 ? kC0Control : 0) | (fragment ? kFragment : 0) |
                                     (query ? kQuery : 0) | (special_query ? kSpecialQuery : 0) |
                                     (path ? kPath : 0) | (userinfo ? kUserinfo : 0));
  }
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kEncodeTable = make_encode_table();

// Forbidden domain code points: forbidden host code points, C0 controls, "%"
// and DEL (and, for this byte table, every non-ASCII byte).
constexpr std::array<bool, 256> make_forbidden_domain_table() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c <= 0x20 || c >= 0x7F || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
           c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == '%';
  }
  return t;
}
inline constexpr std::array<bool, 256> kForbiddenDomainOrNonAscii = make_forbidden_domain_table();
inline bool is_forbidden_domain_byte(unsigned char c) noexcept { return kForbiddenDomainOrNonAscii[c]; }

inline bool in_set(unsigned char c, EncodeSet set) noexcept { return (kEncodeTable[c] & set) != 0; }

inline void append_percent_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char buf[3] = {'%', kHex[c >> 4], kHex[c & 15]};
  out.append(buf, 3);
}

// Appends `text` to `out`, each byte in `set` percent-encoded; plain runs are
// copied in one go.
inline void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_set(c, set)) {
      out.append(text.data() + run, i - run);
      append_percent_byte(out, c);
      run = i + 1;
    }
  }
  out.append(text.data() + run, text.size() - run);
}

inline int hex_value(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text` onto `out`: "%" with two hex digits becomes the byte,
// any other "%" stays.
inline void append_percent_decoded(std::string& out, std::string_view text) {
  std::size_t run = 0;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i + 2 < n; ++i) {
    if (text[i] != '%') continue;
    const int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
    const int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
    if (hi < 0 || lo < 0) continue;
    out.append(text.data() + run, i - run);
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
    run = i + 1;
  }
  out.append(text.data() + run, n - run);
}

inline bool is_ascii_alpha(unsigned char c) noexcept { return static_cast<unsigned>((c | 0x20) - 'a') < 26u; }
inline bool is_ascii_digit(unsigned char c) noexcept { return static_cast<unsigned>(c - '0') < 10u; }
inline unsigned char ascii_lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c | 0x20) : c;
}

}  // namespace tavrix::url::detail
