/*
 * Fills a buffer from the kernel's getrandom, and leaves whatever is still missing to OpenSSL when
 * that call fails for any reason but an interrupting signal.
 */
#include "os_random.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <sys/random.h>

namespace tavrix::random::os {

namespace {

bool fill_openssl(unsigned char* p, std::size_t size) noexcept {
  while (size > 0) {
    // RAND_bytes takes its length as an int, hence the pieces.
    const std::size_t chunk = std::min<std::size_t>(size, INT_MAX);
    if (RAND_bytes(p, static_cast<int>(chunk)) != 1) return false;
    p += chunk;
    size -= chunk;
  }
  return true;
}

}  // namespace

bool fill(void* data, std::size_t size) noexcept {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    const ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Old kernels or sandboxes without the call: OpenSSL's own source.
      return fill_openssl(p, size);
    }
    // getrandom can return fewer bytes than asked.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace tavrix::random::os
