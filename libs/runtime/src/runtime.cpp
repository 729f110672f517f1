#include "tavrix/runtime/runtime.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tavrix::rt {

struct Runtime::Impl {
  explicit Impl(const RuntimeOptions& opts) : io(1), work(io.get_executor()) {
    // The pool belongs to the loop's context, so blocking() finds it from any
    // coroutine on this loop.
    boost::asio::make_service<detail::BlockingService>(io, opts.max_blocking_threads, opts.blocking_keep_alive);
  }
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread thread;

  // The block_on() calls waiting now, failed by stop().
  std::mutex m;
  bool stopped = false;
  std::uint64_t next_watch = 1;
  std::map<std::uint64_t, std::function<void()>> watches;
};

Runtime::StopWatch::StopWatch(Runtime& rt, std::function<void()> on_stop) : rt_(rt), id_(0) {
  auto& impl = *rt_.impl_;
  std::lock_guard lk(impl.m);
  if (impl.stopped) return;
  id_ = impl.next_watch++;
  impl.watches.emplace(id_, std::move(on_stop));
}

Runtime::StopWatch::~StopWatch() {
  if (id_ == 0) return;
  auto& impl = *rt_.impl_;
  std::lock_guard lk(impl.m);
  impl.watches.erase(id_);
}

Runtime::Runtime(RuntimeOptions opts) : impl_(std::make_unique<Impl>(opts)) {
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

Runtime::~Runtime() {
  stop();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id())
      detail::broken_invariant("the runtime destroyed from its own loop thread");
    impl_->thread.join();
  }
  // Blocking work still running is waited for while the runtime is whole:
  // it may post or spawn (nothing runs any more; the context drops it).
  detail::blocking_service(impl_->io.get_executor()).shutdown_now();
  // Destroying the context drops the tasks still pending.
  impl_.reset();
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }

bool Runtime::in_loop_thread() const { return impl_->io.get_executor().running_in_this_thread(); }

void Runtime::post(std::function<void()> fn) { boost::asio::post(impl_->io, std::move(fn)); }

void Runtime::spawn(Task<void> task) { rt::spawn(executor(), std::move(task)); }

bool Runtime::stopped() const {
  std::lock_guard lk(impl_->m);
  return impl_->stopped;
}

void Runtime::stop() {
  {
    std::lock_guard lk(impl_->m);
    impl_->stopped = true;
  }
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id())
    impl_->thread.join();
  // The loop runs no more: the tasks of the calls still waiting never end.
  std::map<std::uint64_t, std::function<void()>> waiting;
  {
    std::lock_guard lk(impl_->m);
    waiting.swap(impl_->watches);
  }
  for (auto& [id, fail] : waiting) fail();
}

namespace detail {

void broken_invariant(const char* what) {
  std::fprintf(stderr, "tavrix: %s\n", what);
  std::terminate();
}

void run_loop_until(Task<void> body) {
  boost::asio::io_context io(1);
  bool finished = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    finished = true;
    failure = e;
    io.stop();  // detached tasks still running are dropped with the context
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  if (!finished) broken_invariant("run_here: the task can never finish");
}

}  // namespace detail
}  // namespace tavrix::rt
