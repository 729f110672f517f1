#pragma once
// Runs blocking work off the loop thread. The work goes to the pool of the
// calling coroutine's execution context (the Runtime's pool; a one-thread
// helper pool for other contexts such as run_here) and the coroutine resumes
// on its own executor. An exception thrown by `fn` is rethrown in the
// coroutine. Not cancellable: `fn` cannot be interrupted, so a time-out
// around it waits for it to return.
//
// With g++ 12, never write `co_await blocking([x = ...] {...})`: a lambda
// temporary inside a co_await full-expression has its captures destroyed
// twice. Name the lambda first (`auto work = [...]{...}; co_await
// blocking(std::move(work));`); lambdas that capture only by reference are
// unaffected.

#include <exception>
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

class BlockingService : public boost::asio::execution_context::service {
 public:
  using key_type = BlockingService;
  inline static boost::asio::execution_context::id id;

  explicit BlockingService(boost::asio::execution_context& ctx);
  BlockingService(boost::asio::execution_context& ctx, unsigned threads);
  ~BlockingService() override;

  Executor executor();

 private:
  void shutdown() override;
  struct Pool;
  Pool* pool_;
};

template <class R>
struct BlockingInit {
  template <class Handler, class F>
  void operator()(Handler handler, Executor pool, F fn) const {
    auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    boost::asio::post(pool, [h = std::move(handler), work = std::move(work),
                             fn = std::move(fn)]() mutable {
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
    });
  }
};

Executor blocking_pool(const Executor& ex);

}  // namespace detail

template <class F>
Task<std::invoke_result_t<F>> blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto pool = detail::blocking_pool(ex);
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
