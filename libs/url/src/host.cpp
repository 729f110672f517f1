/*
 * Turns the text of a host into its serialised form, appended to out, and reports invalid input as
 * false. parse_host picks the route: bracketed text is parsed as IPv6, an opaque host is only
 * checked and encoded, and anything else is treated as a domain. A domain is normalised first and
 * only then tested for being an IPv4 address, so escaped or mapped digits count as digits. On
 * failure out is not rolled back and may hold part of the host.
 */
#include "host.hpp"

#include <array>
#include <cstdint>

#include "percent.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::url::detail {
namespace {

constexpr bool is_forbidden_host(unsigned char c) noexcept {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

constexpr bool is_forbidden_domain(unsigned char c) noexcept {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

constexpr std::array<bool, 256> make_forbidden_domain() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = is_forbidden_domain(static_cast<unsigned char>(c));
  return t;
}
// Built at compile time, so the per-byte loops in parse_host need just one lookup.
constexpr std::array<bool, 256> kForbiddenDomain = make_forbidden_domain();

// The IPv4 number parser: nullopt-like failure as false. Values saturate above
// 2^32 so that overlong numbers still fail later as too large.
bool parse_ipv4_number(std::string_view s, std::uint64_t& value) noexcept {
  if (s.empty()) return false;
  int radix = 10;
  // The prefix picks the radix: "0x1F" is 31, "010" is 8, and "08" fails because 8 is no octal
  // digit. A lone "0" stays decimal, and a bare "0x" passes with value 0 because no digits are
  // left to read.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  value = 0;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16) {
      d = hex_value(c);
    } else {
      d = is_ascii_digit(c) ? c - '0' : -1;
      if (d >= radix) d = -1;
    }
    if (d < 0) return false;
    value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    // Without the cap a long run of digits could wrap around 64 bits to a small, acceptable value.
    // Once capped, a further digit multiplies by at least 8, so the value is capped again and
    // never drops back into range.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // saturate
  }
  return true;
}

bool ends_in_a_number(std::string_view s) noexcept {
  if (!s.empty() && s.back() == '.') {
    s.remove_suffix(1);
    if (s.empty()) return false;  // the single part was empty
  }
  const auto dot = s.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? s : s.substr(dot + 1);
  if (last.empty() || !is_ascii_digit(static_cast<unsigned char>(last[0]))) return false;  // both forms start with a digit
  bool digits = true;
  for (const char c : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(c));
  if (digits) return true;
  std::uint64_t v;
  // Only "0x" forms can still succeed here; v is discarded, as just the validity matters.
  return parse_ipv4_number(last, v);
}

void append_ipv4(std::string& out, std::uint32_t a) {
  char buf[16];
  int n = 0;
  for (int i = 3; i >= 0; --i) {
    unsigned part = (a >> (8 * i)) & 0xFF;
    if (part >= 100) buf[n++] = static_cast<char>('0' + part / 100);
    if (part >= 10) buf[n++] = static_cast<char>('0' + part / 10 % 10);
    buf[n++] = static_cast<char>('0' + part % 10);
    if (i) buf[n++] = '.';
  }
  out.append(buf, static_cast<std::size_t>(n));
}

bool parse_ipv4(std::string_view s, std::string& out) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);  // a trailing dot is allowed once
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    // Must come before numbers[count] is used, or a fifth part would be written past the array.
    if (count == 4) return false;
    if (!parse_ipv4_number(part, numbers[count])) return false;
    ++count;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return false;
  }
  const std::uint64_t last = numbers[count - 1];
  // The last part fills every byte the earlier parts leave over. In "1.256" count is 2, so the
  // limit is 2^24, and the sum (1 << 24) + 256 prints as 1.0.1.0. A single part may go up to 2^32
  // - 1, which is why the saturated value fails here.
  if (last >= (1ull << (8 * (5 - count)))) return false;
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  append_ipv4(out, static_cast<std::uint32_t>(ipv4));
  return true;
}

bool parse_ipv6(std::string_view s, std::string& out) {
  std::array<std::uint16_t, 8> a{};
  int piece = 0;
  // Index of the piece after "::", or -1 while none was seen. The "::" itself uses up one piece,
  // so it stands for at least one zero.
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = s.size();
  // Reading past the end gives -1, so the lookahead below needs no bounds checks.
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(s[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return false;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Keeps a[piece] within the eight pieces.
    if (piece == 8) return false;
    if (at(p) == ':') {
      if (compress != -1) return false;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && hex_value(static_cast<unsigned char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return false;
      // The digits were read as hex but begin a dotted IPv4 tail, so they are read again as
      // decimal. The tail fills two pieces, hence piece may be 6 at most.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return false;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return false;
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<unsigned char>(at(p)))) return false;
        while (at(p) != -1 && is_ascii_digit(static_cast<unsigned char>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return false;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return false;
          ++p;
        }
        // Two numbers share a piece, high byte first: 192 then 168 gives 192 * 256 + 168 = 0xC0A8.
        // The piece index therefore moves on after the second and fourth numbers.
        a[piece] = static_cast<std::uint16_t>(a[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return false;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ":" must be followed by something, so "1:" fails while "1::" passes.
      if (at(p) == -1) return false;
    } else if (at(p) != -1) {
      return false;
    }
    a[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2" compress is 2 and piece is 3, so one swap takes the 2 from a[2] to a[7].
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(a[piece], a[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return false;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) { ++i; continue; }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) { best = i; best_len = j - i; }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('[');
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its own ":", so one more completes the "::";
      // at the start both are needed.
      out.append(i == 0 ? "::" : ":");
      // The loop's own ++i steps over the last zero of the run.
      i += best_len - 1;
      continue;
    }
    const unsigned v = a[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 15;
      // Leading zeros are dropped, but the lowest digit is always written, so a zero piece prints
      // as "0".
      if (d || started || shift == 0) {
        out.push_back(kHex[d]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return true;
}

// An empty host succeeds here, whereas parse_host refuses an empty domain. A "%" also passes this
// check, though it is forbidden in a domain.
bool parse_opaque_host(std::string_view s, std::string& out) {
  for (const char c : s) {
    if (is_forbidden_host(static_cast<unsigned char>(c))) return false;
  }
  append_encoded(out, s, kC0Control);
  return true;
}

// An ASCII domain is only lower-cased: with beStrict false the URL Standard
// leaves even invalid "xn--" labels alone. Anything else goes through UTS #46.
bool needs_idna(std::string_view s) noexcept {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

bool parse_host(std::string_view input, bool is_opaque, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return false;
    return parse_ipv6(input.substr(1, input.size() - 2), out);
  }
  if (is_opaque) return parse_opaque_host(input, out);

  // out may already hold text that belongs to the caller; only what follows this index is checked,
  // changed or cut off.
  const std::size_t host_begin = out.size();
  // The common case: ASCII without "%", lower-cased in place in one pass.
  out.append(input);
  // (A forbidden ASCII byte only fails once the domain is known to stay
  // ASCII: "<" and a combining U+0338 normalise to U+226E.)
  bool simple = true;
  bool forbidden = false;
  for (std::size_t i = host_begin; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c >= 0x80 || c == '%') {
      simple = false;
      break;
    }
    forbidden |= kForbiddenDomain[c];
    out[i] = static_cast<char>(ascii_lower(c));
  }
  if (simple && forbidden) return false;
  if (!simple) {
    // Drops the partly lower-cased copy and starts again from the untouched input.
    out.resize(host_begin);
    std::string decoded;
    append_percent_decoded(decoded, input);
    if (!utf8::is_valid(decoded)) decoded = utf8::to_lossy(decoded);
    if (!needs_idna(decoded)) {
      out.append(decoded);
      for (std::size_t i = host_begin; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        // Checked after decoding, because an escape can produce a forbidden byte: "%2F" becomes
        // "/".
        if (kForbiddenDomain[c]) return false;
        out[i] = static_cast<char>(ascii_lower(c));
      }
    } else {
      if (!domain_to_ascii(decoded, out)) return false;
      for (std::size_t i = host_begin; i < out.size(); ++i) {
        // The mapping can turn non-ASCII characters into forbidden ASCII ones, so its result is
        // checked as well.
        if (kForbiddenDomain[static_cast<unsigned char>(out[i])]) return false;
      }
    }
  }
  if (out.size() == host_begin) return false;

  const std::string_view ascii(out.data() + host_begin, out.size() - host_begin);
  if (ends_in_a_number(ascii)) {
    std::string v4;
    if (!parse_ipv4(ascii, v4)) return false;
    out.resize(host_begin);
    out += v4;
  }
  return true;
}

}  // namespace tavrix::url::detail
