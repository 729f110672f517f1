#include "tavrix/shell/exit_path.hpp"

#include <future>
#include <memory>

namespace tavrix::shell {
namespace {

rt::Task<void> run_and_signal(ExitWork work, std::shared_ptr<std::promise<void>> done) {
  co_await work();
  done->set_value();
}

}  // namespace

ExitOutcome run_exit_work(rt::Runtime& runtime, ExitWork work, std::chrono::steady_clock::duration limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // A plain future rather than block_on: the wait must end at the limit even
  // when the work itself cannot be cancelled.
  runtime.spawn(run_and_signal(std::move(work), done));
  return finished.wait_for(limit) == std::future_status::ready ? ExitOutcome::done : ExitOutcome::timed_out;
}

}  // namespace tavrix::shell
