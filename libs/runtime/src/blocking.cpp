#include "tavrix/runtime/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tavrix::rt::detail {

namespace {
constexpr unsigned kDefaultMaxThreads = 64;
constexpr std::chrono::seconds kDefaultKeepAlive{10};
}  // namespace

struct BlockingService::Pool {
  Pool(unsigned max, std::chrono::steady_clock::duration keep) : max_threads(max == 0 ? 1 : max), keep_alive(keep) {}

  const unsigned max_threads;
  const std::chrono::steady_clock::duration keep_alive;

  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<std::unique_ptr<BlockingJob>> queue;
  std::vector<std::thread> threads;        // started and not yet joined
  std::vector<std::thread::id> finished;   // ended on their own, to be joined
  unsigned alive = 0;
  unsigned idle = 0;
  bool stopping = false;

  void worker() {
    std::unique_lock lock(mu);
    for (;;) {
      while (queue.empty()) {
        if (stopping) return leave();
        ++idle;
        bool woke = wake.wait_for(lock, keep_alive, [this] { return stopping || !queue.empty(); });
        --idle;
        if (!woke) return leave();
      }
      auto job = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
    }
  }

  // Under the lock: a thread cannot join itself, so the next caller does.
  void leave() {
    --alive;
    finished.push_back(std::this_thread::get_id());
  }

  // Under the lock. The threads in `finished` have left worker(); joining
  // them waits only for their last instructions.
  std::vector<std::thread> take_finished() {
    std::vector<std::thread> out;
    for (auto id : finished) {
      for (auto it = threads.begin(); it != threads.end(); ++it) {
        if (it->get_id() == id) {
          out.push_back(std::move(*it));
          threads.erase(it);
          break;
        }
      }
    }
    finished.clear();
    return out;
  }
};

BlockingService::BlockingService(boost::asio::execution_context& ctx)
    : BlockingService(ctx, kDefaultMaxThreads, kDefaultKeepAlive) {}

BlockingService::BlockingService(boost::asio::execution_context& ctx, unsigned max_threads,
                                 std::chrono::steady_clock::duration keep_alive)
    : service(ctx), pool_(std::make_unique<Pool>(max_threads, keep_alive)) {}

BlockingService::~BlockingService() { shutdown(); }

void BlockingService::submit(std::unique_ptr<BlockingJob> job) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(pool_->mu);
    // Nobody would join a thread started now; the context drops the job.
    if (pool_->stopping) return;
    done = pool_->take_finished();
    pool_->queue.push_back(std::move(job));
    if (pool_->idle < pool_->queue.size() && pool_->alive < pool_->max_threads) {
      try {
        pool_->threads.emplace_back([p = pool_.get()] { p->worker(); });
        ++pool_->alive;
      } catch (...) {
        // Another thread takes the job in turn; with none at all it would
        // never run, so it is handed back as the error.
        if (pool_->alive == 0) {
          pool_->queue.pop_back();
          throw;
        }
      }
    }
    pool_->wake.notify_one();
  }
  for (auto& t : done) t.join();
}

unsigned BlockingService::thread_count() const {
  std::lock_guard lock(pool_->mu);
  return pool_->alive;
}

void BlockingService::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(pool_->mu);
    pool_->stopping = true;
    all = std::move(pool_->threads);
    pool_->threads.clear();
    pool_->finished.clear();
  }
  pool_->wake.notify_all();
  for (auto& t : all) t.join();
}

BlockingService& blocking_service(const Executor& ex) {
  return boost::asio::use_service<BlockingService>(boost::asio::query(ex, boost::asio::execution::context));
}

}  // namespace tavrix::rt::detail
