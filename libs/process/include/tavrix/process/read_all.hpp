#pragma once
// Whole-output capture with a cap.

#include <cstddef>
#include <string>

#include "tavrix/common/result.hpp"
#include "tavrix/process/async.hpp"
#include "tavrix/process/pipe.hpp"

namespace tavrix::process {

struct Captured {
  std::string bytes;  // the first `cap` bytes at most
  bool truncated;     // more than `cap` bytes arrived
};

// Reads to end of file. Past the cap it keeps reading and drops the bytes,
// so a child that writes a lot never blocks on a full pipe.
Task<Result<Captured, IoError>> read_all(PipeReader pipe, std::size_t cap);

}  // namespace tavrix::process
