#pragma once
// One short-lived CLI run: started, both pipes read with a cap, waited for
// within a limit.

#include <chrono>
#include <cstddef>

#include "tavrix/common/result.hpp"
#include "tavrix/process/process.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::bridge::detail {

struct RunOutput {
  process::ExitStatus status;
  process::Captured out;
  process::Captured err;
};

enum class RunFailure { spawn_failed, timed_out, read_failed };

// On time-out the child's process group is killed and the child reaped
// before this returns; the kill also reaches what the child left running in
// its group when the child itself has already exited, so nothing keeps the
// pipes and both readers end.
rt::Task<Result<RunOutput, RunFailure>> run_captured(process::SpawnSpec spec, std::size_t out_cap,
                                                     std::size_t err_cap,
                                                     std::chrono::steady_clock::duration limit);

}  // namespace tavrix::bridge::detail
