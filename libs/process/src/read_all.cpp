/*
 * Reads a pipe to its end but keeps only the first `cap` bytes; a read error discards what was
 * captured.
 */
#include "tavrix/process/read_all.hpp"

#include <array>

namespace tavrix::process {

Task<Result<Captured, IoError>> read_all(PipeReader pipe, std::size_t cap) {
  Captured out{{}, false};
  std::array<char, 8192> buf;
  for (;;) {
    auto r = co_await pipe.read_some(buf);
    if (!r) co_return err(r.error());
    const std::size_t n = *r;
    if (n == 0) co_return out;
    const std::size_t room = cap - out.bytes.size();
    // With cap 10, 8 bytes kept and 5 read, room is 2: two are appended and truncated is set.
    // Later reads find room 0 and are only drained.
    if (n > room) out.truncated = true;
    out.bytes.append(buf.data(), n < room ? n : room);
  }
}

}  // namespace tavrix::process
