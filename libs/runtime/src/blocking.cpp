#include "tavrix/runtime/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace tavrix::rt::detail {

struct BlockingService::Pool {
  explicit Pool(unsigned n) : pool(n == 0 ? 1 : n) {}
  boost::asio::thread_pool pool;
};

BlockingService::BlockingService(boost::asio::execution_context& ctx) : BlockingService(ctx, 1) {}
BlockingService::BlockingService(boost::asio::execution_context& ctx, unsigned threads)
    : service(ctx), pool_(new Pool(threads)) {}

BlockingService::~BlockingService() { delete pool_; }

Executor BlockingService::executor() { return pool_->pool.get_executor(); }

void BlockingService::shutdown() {
  // Work already running finishes; its completion is queued on the context,
  // which drops it in its own shutdown that follows ours.
  pool_->pool.join();
}

Executor blocking_pool(const Executor& ex) {
  return boost::asio::use_service<BlockingService>(
             boost::asio::query(ex, boost::asio::execution::context))
      .executor();
}

}  // namespace tavrix::rt::detail
