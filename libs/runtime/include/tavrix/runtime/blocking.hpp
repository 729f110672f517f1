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
#include <memory>
#include <optional>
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

// Work handed to the pool; it runs exactly once.
struct BlockingJob {
  virtual ~BlockingJob() = default;
  virtual void run() = 0;
};

template <class F>
struct BlockingJobOf final : BlockingJob {
  explicit BlockingJobOf(F f) : fn(std::move(f)) {}
  void run() override { fn(); }
  F fn;
};

// The pool of one execution context. Threads start when work arrives and no
// thread is idle, up to `max_threads`; past that, work queues in order. An
// idle thread ends after `keep_alive`. Blocking calls that wait a long time
// (a sign-in wait takes minutes) thus never hold up other work.
class BlockingService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingService;
  inline static boost::asio::execution_context::id id;

  explicit BlockingService(boost::asio::execution_context& ctx);
  BlockingService(boost::asio::execution_context& ctx, unsigned max_threads,
                  std::chrono::steady_clock::duration keep_alive);
  ~BlockingService() override;

  // Queues the job. Throws std::system_error, with the job dropped, only when
  // no thread exists and none can be started.
  void submit(std::unique_ptr<BlockingJob> job);
  // Threads alive now (for tests).
  unsigned thread_count() const;

 private:
  // Work queued or running when the context shuts down still runs; its
  // completion is queued on the context, which drops it in its own
  // shutdown that follows ours.
  void shutdown() override;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

template <class R>
struct BlockingInit {
  template <class Handler, class F>
  void operator()(Handler handler, BlockingService* pool, F fn) const {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    auto job = [h = std::move(handler), work = std::move(work), fn = std::move(fn)]() mutable {
      std::exception_ptr e;
      if constexpr (std::is_void_v<R>) {
        try {
          fn();
        } catch (...) {
          e = std::current_exception();
        }
        auto back = work;
        boost::asio::post(back, [h = std::move(h), work = std::move(work), e]() mutable {
          std::move(h)(e);
          (void)work;
        });
      } else {
        std::optional<R> r;
        try {
          r.emplace(fn());
        } catch (...) {
          e = std::current_exception();
        }
        auto back = work;
        boost::asio::post(back, [h = std::move(h), work = std::move(work), e,
                                 r = std::move(r)]() mutable {
          std::move(h)(e, std::move(r));
          (void)work;
        });
      }
    };
    pool->submit(std::make_unique<BlockingJobOf<decltype(job)>>(std::move(job)));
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
