#pragma once
// The asynchronous runtime: one event-loop thread runs every coroutine, a
// pool runs blocking work, other threads only post. Including this
// header brings in the whole kit.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "tavrix/runtime/blocking.hpp"
#include "tavrix/runtime/chan.hpp"
#include "tavrix/runtime/event.hpp"
#include "tavrix/runtime/mutex.hpp"
#include "tavrix/runtime/oneshot.hpp"
#include "tavrix/runtime/select.hpp"
#include "tavrix/runtime/semaphore.hpp"
#include "tavrix/runtime/task.hpp"
#include "tavrix/runtime/task_group.hpp"
#include "tavrix/runtime/timeout.hpp"

namespace tavrix::rt {

struct RuntimeOptions {
  // The blocking pool starts threads as work arrives, up to this many; more
  // work waits its turn. An idle thread ends after the keep-alive, so none
  // stays while there is no blocking work. Work not yet started when the
  // runtime goes away is dropped.
  unsigned max_blocking_threads = 64;
  std::chrono::steady_clock::duration blocking_keep_alive = std::chrono::seconds(10);
};

// What block_on() throws when the loop has stopped (or stops while it
// waits): the task will never run to its end.
class RuntimeStopped : public std::runtime_error {
 public:
  RuntimeStopped() : std::runtime_error("the runtime has stopped") {}
};

namespace detail {
// One block_on(): settled once, by the task or by stop().
template <class T>
struct BlockOnCall {
  std::promise<T> promise;
  std::atomic<bool> settled{false};
  bool settle() { return !settled.exchange(true); }
};

template <class T>
Task<void> fulfil(Task<T> task, std::shared_ptr<BlockOnCall<T>> call) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      if (call->settle()) call->promise.set_value();
    } else {
      auto v = co_await std::move(task);
      if (call->settle()) call->promise.set_value(std::move(v));
    }
  } catch (...) {
    if (call->settle()) call->promise.set_exception(std::current_exception());
  }
}

[[noreturn]] void broken_invariant(const char* what);

// Runs `body` on a fresh single-threaded context on the calling thread until
// it completes; rethrows what escapes it.
void run_loop_until(Task<void> body);

template <class T>
Task<void> store_into(std::function<Task<T>()> make, std::optional<T>* out) {
  out->emplace(co_await make());
}
}  // namespace detail

class Runtime {
 public:
  explicit Runtime(RuntimeOptions opts = {});
  // stop() and join. Blocking work still running is waited for first; it may
  // post and spawn meanwhile (that work is dropped), but never block_on.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The loop's executor.
  Executor executor() const;
  bool in_loop_thread() const;
  // From any thread.
  void post(std::function<void()> fn);
  // Detached, for a task with no owner; an exception escaping the task
  // terminates the program (owned tasks go in a TaskGroup).
  void spawn(Task<void> task);

  // From a thread that is not the loop thread: runs `task` on the loop and
  // blocks until it is done. Exceptions escaping `task` are rethrown here.
  // Once the loop is stopped, and for a call waiting when it stops, it
  // throws RuntimeStopped at once.
  template <class T>
  T block_on(Task<T> task) {
    if (in_loop_thread()) detail::broken_invariant("block_on called on the loop thread");
    auto call = std::make_shared<detail::BlockOnCall<T>>();
    auto f = call->promise.get_future();
    auto abort = [call] {
      if (call->settle()) call->promise.set_exception(std::make_exception_ptr(RuntimeStopped()));
    };
    StopWatch watch(*this, std::move(abort));
    if (!watch.armed()) throw RuntimeStopped();
    spawn(detail::fulfil(std::move(task), call));
    return f.get();
  }

  // Ends the loop; pending tasks are dropped (when the Runtime is destroyed).
  void stop();
  bool stopped() const;

 private:
  // Runs `on_stop` if the loop stops while it is in place (not armed when
  // the loop has stopped already).
  class StopWatch {
   public:
    StopWatch(Runtime& rt, std::function<void()> on_stop);
    ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;
    bool armed() const { return id_ != 0; }

   private:
    Runtime& rt_;
    std::uint64_t id_;
  };

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// For single-threaded programs: runs the task made by `make_task` on the
// calling thread until it completes. Tasks it spawned that are still running
// then are dropped.
template <class T>
T run_here(std::function<Task<T>()> make_task) {
  if constexpr (std::is_void_v<T>) {
    detail::run_loop_until(make_task());
  } else {
    std::optional<T> out;
    detail::run_loop_until(detail::store_into<T>(std::move(make_task), &out));
    return std::move(*out);
  }
}

}  // namespace tavrix::rt
