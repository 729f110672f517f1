/*
 * Makes session ids of 32 hex digits. The time, a process-wide counter, the process id and the
 * sign-in state are packed into one byte string, which is hashed twice with SipHash-1-3 under two
 * different secret keys. Each 64-bit hash gives one half of the id.
 */
#include "tavrix/oauth/session_id.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tavrix/common/random.hpp"

namespace tavrix::oauth {

namespace {

// b must lie between 1 and 63: at 0 the right shift would be by 64 bits, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() noexcept {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// n must be at most 8. The bytes 01 02 give 0x0201, and n = 0 reads nothing and gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

void put_le(std::string& out, unsigned __int128 v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}

void append_hex16(std::string& out, std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Goes from the highest four bits down and keeps leading zeros, so the text is 16 digits long
  // for any value.
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xF]);
}

// The process's hashing-key source: one secret base drawn from the secure
// source, and a fresh key per use by stepping its first half.
class KeySource {
 public:
  KeySource() {
    std::byte raw[16];
    if (!random::secure_bytes(raw)) std::abort();  // no secure source: a broken machine
    std::memcpy(&base_.k0, raw, 8);
    std::memcpy(&base_.k1, raw + 8, 8);
  }
  SipKey next() noexcept {
    // The atomic step gives concurrent callers different keys. Relaxed order is enough because
    // only the uniqueness of the count matters, not its order against other memory.
    return SipKey{base_.k0 + step_.fetch_add(1, std::memory_order_relaxed), base_.k1};
  }

 private:
  SipKey base_;
  std::atomic<std::uint64_t> step_{0};
};

}  // namespace

std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> data) noexcept {
  return detail_siphash(key, data, 1, 3);
}

std::uint64_t detail_siphash(SipKey key, std::span<const std::uint8_t> data, int c_rounds,
                             int d_rounds) noexcept {
  SipState s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
             key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  // Length rounded down to full 8-byte words: 13 bytes give 8, leaving 5 for the last word.
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le(data.data() + i, 8);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The tail is 0 to 7 bytes, so it can't reach the top byte, which holds the length modulo 256.
  // For 13 bytes the top byte is 0x0D and the tail fills bits 0 to 39.
  const std::uint64_t last =
      (std::uint64_t{data.size() & 0xFF} << 56) | load_le(data.data() + whole, data.size() - whole);
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xFF;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string session_id_input(unsigned __int128 nanos, std::uint64_t counter, std::uint32_t pid,
                             std::string_view state) {
  std::string out;
  // For the state "abc" this is 16 + 8 + 4 + 3 + 1 = 32 bytes.
  out.reserve(16 + 8 + 4 + state.size() + 1);
  put_le(out, nanos, 16);
  put_le(out, counter, 8);
  put_le(out, pid, 4);
  out.append(state);
  out.push_back(static_cast<char>(0xFF));
  return out;
}

// The two keys must differ, or both halves of the id would be the same.
std::string session_id_from(std::string_view input, SipKey first, SipKey second) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input.data()),
                                            input.size());
  std::string id;
  id.reserve(32);
  append_hex16(id, siphash13(first, bytes));
  append_hex16(id, siphash13(second, bytes));
  return id;
}

std::string new_oauth_session_id(std::string_view state) {
  static std::atomic<std::uint64_t> counter{0};
  static KeySource keys;
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  // A clock set before 1970 counts as 0 instead of wrapping to a huge number.
  const unsigned __int128 nanos = since_epoch < 0 ? 0 : static_cast<unsigned __int128>(since_epoch);
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const SipKey first = keys.next();
  const SipKey second = keys.next();  // differs from the first in k0
  return session_id_from(session_id_input(nanos, n, pid, state), first, second);
}

}  // namespace tavrix::oauth
