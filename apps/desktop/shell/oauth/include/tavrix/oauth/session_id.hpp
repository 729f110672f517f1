#pragma once
// Session ids: two keyed SipHash-1-3 digests over the time, a process-wide
// counter, the process id and the state.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrix::oauth {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash with one compression and three finalisation rounds.
std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> data) noexcept;
// Any number of rounds (2 and 4 give the reference SipHash-2-4).
std::uint64_t detail_siphash(SipKey key, std::span<const std::uint8_t> data, int c_rounds,
                             int d_rounds) noexcept;

// The bytes hashed for an id: time (16 LE bytes), counter (8 LE), process id
// (4 LE), the state's bytes and a final 0xFF.
std::string session_id_input(unsigned __int128 nanos, std::uint64_t counter,
                             std::uint32_t pid, std::string_view state);

// Two digests under two different keys, each as 16 lower-case hex digits.
std::string session_id_from(std::string_view input, SipKey first, SipKey second);

// 32 lower-case hex digits; differs for every call in this process.
std::string new_oauth_session_id(std::string_view state);

}  // namespace tavrix::oauth
