/*
 * Checks, repairs, decodes and encodes UTF-8 held in byte strings. The strict check goes through
 * scan::sequence_length, while the lossy copy and the single decode share step(), which also
 * measures how much of a bad sequence one replacement stands for. Both routes accept the same
 * sequences. No state is kept between calls: the position and the output string belong to the
 * caller.
 */
#include "tavrix/common/utf8.hpp"

#include <cstdint>
#include <cstring>

#include "utf8_scan.hpp"

namespace tavrix::utf8 {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the ASCII run starting at `i`, eight bytes at a time.
inline std::size_t ascii_run(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  std::size_t j = i;
  while (j + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + j, 8);
    // Some byte of the eight is non-ASCII; the byte loop below finds which, so the host's byte
    // order does not matter here.
    if (w & 0x8080808080808080ULL) break;
    j += 8;
  }
  while (j < n && p[j] < 0x80) ++j;
  return j - i;
}

// One step of the decoder at a non-ASCII lead byte `p[i]`. Returns the length
// of the sequence; `valid` tells whether it is a whole scalar value. When it
// is not, the length is that of the maximal subpart (at least 1) and `cp` is
// U+FFFD.
inline std::size_t step(const unsigned char* p, std::size_t i, std::size_t n, char32_t& cp,
                        bool& valid) noexcept {
  const unsigned char b0 = p[i];
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t acc;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    acc = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    acc = b0 & 0x0F;
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would be a
    // surrogate (ED A0 80 would give U+D800).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    acc = b0 & 0x07;
    // Likewise F0 80..8F would be overlong, and F4 90 or more would pass U+10FFFF.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    valid = false;
    cp = 0xFFFD;
    return 1;
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= n) break;
    const unsigned char b = p[i + len];
    // The byte that does not fit is not counted, so the caller looks at it afresh: E2 82 41 gives
    // length 2 and the 'A' survives.
    if (b < lo || b > hi) break;
    acc = (acc << 6) | (b & 0x3F);
    ++len;
    // The narrowed range holds for the second byte only.
    lo = 0x80;
    hi = 0xBF;
  }
  if (len == need + 1) {
    valid = true;
    cp = acc;
  } else {
    valid = false;
    cp = 0xFFFD;
  }
  return len;
}

}  // namespace

bool is_valid(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      const std::uint64_t high = scan::load8(p + i) & scan::kHigh;
      if (high == 0) {
        i += 8;
        continue;
      }
      i += scan::first_flagged(high);
    } else if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = scan::sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void append_lossy(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t run_start = 0;  // start of the valid run not yet copied
  while (i < n) {
    i += ascii_run(p, i, n);
    if (i >= n) break;
    char32_t cp;
    bool valid;
    const std::size_t len = step(p, i, n, cp, valid);
    if (!valid) {
      // For 61 FF 62 this appends "a" and the replacement and sets run_start to 2; the append
      // after the loop adds "b".
      out.append(bytes.data() + run_start, i - run_start);
      out.append(kReplacement);
      run_start = i + len;
    }
    i += len;
  }
  out.append(bytes.data() + run_start, n - run_start);
}

std::string to_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: one bad byte becomes three, so the result can outgrow it.
  out.reserve(bytes.size());
  append_lossy(out, bytes);
  return out;
}

char32_t decode_one(std::string_view text, std::size_t& pos) noexcept {
  // At the end `pos` stays put, so a loop must test `pos` itself; before the end each call moves
  // it by at least one.
  if (pos >= text.size()) return 0xFFFD;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (p[pos] < 0x80) return p[pos++];
  char32_t cp;
  bool valid;
  pos += step(p, pos, text.size(), cp, valid);
  return cp;
}

void append_code_point(std::string& out, char32_t cp) {
  // Keeps the output valid UTF-8 whatever `cp` is. As an example of the encoding below, U+20AC
  // becomes E2 82 AC.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t count_code_points(std::string_view text) noexcept {
  std::size_t n = 0;
  // Counts the bytes that are not continuations, without validating: a stray 80 adds nothing here,
  // though decode_one gives U+FFFD for it.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace tavrix::utf8
