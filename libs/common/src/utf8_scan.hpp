#pragma once
// Building blocks of the UTF-8 scans inside this library (the validity check
// and the JSON string writer), inline so that their loops stay tight.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavrix::utf8::scan {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// Eight bytes from `p`, the first in the lowest byte.
inline std::uint64_t load8(const unsigned char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// The high bit of every byte of `w` that is zero. A borrow can flag a byte
// above a true hit as well, so only the lowest flagged byte is exact.
inline std::uint64_t zero_bytes(std::uint64_t w) noexcept { return (w - kOnes) & ~w & kHigh; }

// The same for bytes below 0x20.
inline std::uint64_t control_bytes(std::uint64_t w) noexcept { return (w - kOnes * 0x20) & ~w & kHigh; }

// Index of the lowest flagged byte of a non-zero mask.
inline std::size_t first_flagged(std::uint64_t mask) noexcept {
  return static_cast<std::size_t>(std::countr_zero(mask)) >> 3;
}

// Length of the whole, valid sequence that starts at the non-ASCII byte
// p[0] within `n` bytes, or 0 when there is none (a stray continuation, an
// overlong form, a surrogate, a value above U+10FFFF, a cut sequence).
inline std::size_t sequence_length(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char b0 = p[0];
  const auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (b0 < 0xC2) return 0;
  if (b0 < 0xE0) return n >= 2 && cont(p[1]) ? 2 : 0;
  if (b0 < 0xF0) {
    if (n < 3 || !cont(p[2])) return 0;
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi ? 3 : 0;
  }
  if (b0 > 0xF4 || n < 4 || !cont(p[2]) || !cont(p[3])) return 0;
  const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
  return p[1] >= lo && p[1] <= hi ? 4 : 0;
}

}  // namespace tavrix::utf8::scan
