#pragma once
// Runs blocking work off the loop thread. The work goes to the pool of the
// calling coroutine's execution context (the Runtime's pool; a pool of the
// same kind for other contexts such as run_here) and the coroutine resumes
// on its own executor. An exception thrown by `fn` is rethrown in the
// coroutine. Not cancellable: `fn` cannot be interrupted, so a time-out
// around it waits for it to return.
//
// With g++ 12, never write `co_await blocking([x = ...] {...})`: a lambda
// temporary inside a co_await full-expression has its captures destroyed
// twice. Name the lambda first (`auto work = [...]{...}; co_await
// blocking(std::move(work));`); lambdas that capture only by reference are
// unaffected.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavrix/runtime/task.hpp"

namespace tavrix::rt {

namespace detail {

// Work handed to the pool. Exactly one of run() and fail() is called, or
// neither when the pool shuts down before the work started: then the job is
// only destroyed, which drops the waiting coroutine without resuming it.
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
  // The work cannot run at all; the waiting coroutine gets `e` instead.
  virtual void fail(std::exception_ptr e) = 0;
};

// The pool of one execution context. A thread starts when work is queued, no
// thread is idle and fewer than `max_threads` run; past the cap, work queues
// in order. An idle thread ends after `keep_alive` and none stays resident,
// so an idle program holds no pool threads. Long blocking calls (a sign-in
// wait takes minutes) thus never hold up other work.
//
// When a thread cannot be started, the work stays queued for a running
// thread; with no thread at all it fails with the start's error (the
// std::system_error from std::thread), which the waiting coroutine sees.
// On shutdown, work that is running finishes (its completion is queued on
// the context, which drops it in its own shutdown that follows ours); work
// still queued is dropped without running and its coroutine never resumes.
class BlockingService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingService;
  inline static boost::asio::execution_context::id id;
  // Starts a thread running `body`; tests swap it to see a failed start.
  using StartThread = std::function<std::thread(std::function<void()> body)>;

  explicit BlockingService(boost::asio::execution_context& ctx);
  BlockingService(boost::asio::execution_context& ctx, unsigned max_threads,
                  std::chrono::steady_clock::duration keep_alive, StartThread start = nullptr);
  ~BlockingService() override;

  void submit(std::unique_ptr<BlockingJob> job);
  // The shutdown, ahead of the context's own (which then finds it done): the
  // Runtime runs it while it is still whole, so work still running may post.
  void shutdown_now() { shutdown(); }
  // For tests: threads alive now, and whether shutdown has begun.
  unsigned thread_count() const;
  bool shutting_down() const;

 private:
  void shutdown() override;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Runs `fn` on a pool thread and hands its outcome to `handler` on the
// handler's own executor, which is kept busy (tracked) until then.
template <class R, class Handler, class F>
class BlockingJobOf final : public BlockingJob {
 public:
  BlockingJobOf(Handler h, F fn)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                  boost::asio::execution::outstanding_work.tracked)),
        h_(std::move(h)),
        fn_(std::move(fn)) {}

  void run() override {
    std::exception_ptr e;
    if constexpr (std::is_void_v<R>) {
      try {
        fn_();
      } catch (...) {
        e = std::current_exception();
      }
      complete(e);
    } else {
      std::optional<R> r;
      try {
        r.emplace(fn_());
      } catch (...) {
        e = std::current_exception();
      }
      complete(e, std::move(r));
    }
  }

  void fail(std::exception_ptr e) override {
    if constexpr (std::is_void_v<R>) {
      complete(e);
    } else {
      complete(e, std::optional<R>());
    }
  }

 private:
  template <class... Out>
  void complete(Out... out) {
    auto back = work_;
    boost::asio::post(back, [h = std::move(h_), work = std::move(work_), ... out = std::move(out)]() mutable {
      std::move(h)(std::move(out)...);
      (void)work;
    });
  }

  using Work = std::decay_t<decltype(boost::asio::prefer(
      std::declval<boost::asio::associated_executor_t<Handler>>(),
      boost::asio::execution::outstanding_work.tracked))>;
  Work work_;
  Handler h_;
  F fn_;
};

template <class R>
struct BlockingInit {
  template <class Handler, class F>
  void operator()(Handler handler, BlockingService* pool, F fn) const {
    pool->submit(std::make_unique<BlockingJobOf<R, Handler, F>>(std::move(handler), std::move(fn)));
  }
};

BlockingService& blocking_service(const Executor& ex);

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F>> blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto* pool = &detail::blocking_service(ex);
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                         void(std::exception_ptr)>(
        detail::BlockingInit<R>{}, boost::asio::use_awaitable, pool, std::move(fn));
  } else {
    auto r = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                  void(std::exception_ptr, std::optional<R>)>(
        detail::BlockingInit<R>{}, boost::asio::use_awaitable, pool, std::move(fn));
    co_return std::move(*r);
  }
}

}  // namespace tavrix::rt
