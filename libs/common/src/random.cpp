/*
 * Serves two kinds of randomness. Secure bytes and their hex form come straight from the operating
 * system's source, whose failure is returned as an error. Bounded integers come from a generator
 * kept per thread, seeded on that thread's first call with a nonzero bound; if the source fails
 * then, the seed is mixed from the clock, the thread id and an address, so there is no error to
 * report.
 */
#include "tavrix/common/random.hpp"

#include <chrono>
#include <cstring>
#include <thread>

#include "os_random.hpp"

namespace tavrix::random {

std::string_view to_text(RandomError e) noexcept {
  switch (e) {
    case RandomError::unavailable: return "the secure random source is unavailable";
  }
  return "the secure random source is unavailable";
}

Result<void, RandomError> secure_bytes(std::span<std::byte> out) noexcept {
  if (out.empty()) return {};
  if (!os::fill(out.data(), out.size())) return err(RandomError::unavailable);
  return {};
}

// Draws n bytes and writes two digits for each, high half first: the byte 0x3A becomes "3a".
Result<std::string, RandomError> secure_hex(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes(n, '\0');
  auto r = secure_bytes(std::as_writable_bytes(std::span<char>(bytes.data(), bytes.size())));
  if (!r) return err(r.error());
  std::string hex(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    hex[2 * i] = kHex[b >> 4];
    hex[2 * i + 1] = kHex[b & 0xF];
  }
  return hex;
}

namespace {

// xoshiro256**: fast and statistically strong; never used for secrets.
class Xoshiro {
 public:
  Xoshiro() {
    if (!os::fill(s_, sizeof s_)) {
      // No secure source: names still need to differ between threads and runs.
      const auto t = static_cast<std::uint64_t>(
          std::chrono::high_resolution_clock::now().time_since_epoch().count());
      const auto id = std::hash<std::thread::id>{}(std::this_thread::get_id());
      std::uint64_t x = t ^ (static_cast<std::uint64_t>(id) << 1) ^
                        reinterpret_cast<std::uintptr_t>(this);
      // Each call advances x, so the four words differ although they grow from one seed.
      for (auto& w : s_) w = splitmix(x);
    }
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;  // the one bad state
  }

  std::uint64_t next() noexcept {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix(std::uint64_t& x) noexcept {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  std::uint64_t s_[4];
};

}  // namespace

std::uint64_t uniform(std::uint64_t bound) noexcept {
  if (bound == 0) return 0;
  thread_local Xoshiro gen;
  // Lemire's multiply-and-reject: unbiased for every bound.
  unsigned __int128 m = static_cast<unsigned __int128>(gen.next()) * bound;
  auto low = static_cast<std::uint64_t>(m);
  if (low < bound) {
    // This is 2^64 mod bound, by wrapping arithmetic. For bound 10 it is 6: products whose low
    // half is below 6 are drawn again, which leaves every result the same number of accepted
    // draws. It is below bound, so the outer test can skip the division.
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(gen.next()) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

}  // namespace tavrix::random
