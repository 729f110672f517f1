#pragma once
// Random sources: a cryptographically secure byte source (for secrets and
// keys) and a fast uniform generator (for names that need no secrecy).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tavrix/common/result.hpp"

namespace tavrix::random {

enum class RandomError { unavailable };
std::string_view to_text(RandomError e) noexcept;

// Fills `out` from the operating system's CSPRNG.
Result<void, RandomError> secure_bytes(std::span<std::byte> out) noexcept;

// `n` secure random bytes as lower-case hex (2n characters).
Result<std::string, RandomError> secure_hex(std::size_t n);

// A uniform integer in [0, bound) from a per-thread generator seeded from the
// secure source; not for secrets.
std::uint64_t uniform(std::uint64_t bound) noexcept;

}  // namespace tavrix::random
