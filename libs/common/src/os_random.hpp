#pragma once
// The operating system's CSPRNG; one source file per platform.

#include <cstddef>

namespace tavrix::random::os {

// Fills [data, data + size) completely; false when the source is unavailable.
bool fill(void* data, std::size_t size) noexcept;

}  // namespace tavrix::random::os
