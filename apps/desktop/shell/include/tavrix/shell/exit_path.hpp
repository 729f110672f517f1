#pragma once
// The bounded wait of the exit path: the UI thread hands the closing work to
// the runtime and waits for it at most `limit`, so one stuck command cannot
// keep the window from closing (the next start cleans up what is left).

#include <chrono>
#include <functional>

#include "tavrix/runtime/runtime.hpp"

namespace tavrix::shell {

inline constexpr std::chrono::seconds kExitLimit{10};

enum class ExitOutcome { done, timed_out };

using ExitWork = std::function<rt::Task<void>()>;

// From a thread that is not the runtime's loop thread.
ExitOutcome run_exit_work(rt::Runtime& runtime, ExitWork work, std::chrono::steady_clock::duration limit);

}  // namespace tavrix::shell
