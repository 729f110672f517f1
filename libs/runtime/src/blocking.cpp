#include "tavrix/runtime/blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <vector>

namespace tavrix::rt::detail {

namespace {

constexpr unsigned kDefaultMaxThreads = 64;
constexpr std::chrono::seconds kDefaultKeepAlive{10};

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

}  // namespace

struct BlockingService::Pool {
  Pool(unsigned max, std::chrono::steady_clock::duration keep, StartThread start)
      : max_threads(max == 0 ? 1 : max), keep_alive(keep), start_thread(start ? std::move(start) : StartThread(&start_std_thread)) {}

  const unsigned max_threads;
  const std::chrono::steady_clock::duration keep_alive;
  const StartThread start_thread;

  mutable std::mutex mu;
  std::condition_variable wake;
  std::deque<std::unique_ptr<BlockingJob>> queue;
  std::vector<std::thread> threads;       // started and not yet joined
  std::vector<std::thread::id> finished;  // ended on their own, to be joined
  unsigned alive = 0;
  unsigned idle = 0;
  bool stopping = false;

  void worker() {
    std::unique_lock lock(mu);
    for (;;) {
      while (queue.empty() || stopping) {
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
                                 std::chrono::steady_clock::duration keep_alive, StartThread start)
    : service(ctx), pool_(std::make_unique<Pool>(max_threads, keep_alive, start)) {}

BlockingService::~BlockingService() { shutdown(); }

void BlockingService::submit(std::unique_ptr<BlockingJob> job) {
  std::vector<std::thread> done;
  std::exception_ptr cannot_start;
  {
    std::lock_guard lock(pool_->mu);
    // Dropped like the work still queued at shutdown: nobody would join a
    // thread started now.
    if (pool_->stopping) return;
    done = pool_->take_finished();
    pool_->queue.push_back(std::move(job));
    if (pool_->idle < pool_->queue.size() && pool_->alive < pool_->max_threads) {
      try {
        pool_->threads.reserve(pool_->threads.size() + 1);  // a started thread must land
        pool_->threads.push_back(pool_->start_thread([p = pool_.get()] { p->worker(); }));
        ++pool_->alive;
      } catch (...) {
        // A running thread takes the job in turn. With none, nothing ever
        // would (threads only leave an empty queue), so the job fails.
        if (pool_->alive == 0) {
          job = std::move(pool_->queue.back());
          pool_->queue.pop_back();
          cannot_start = std::current_exception();
        }
      }
    }
    pool_->wake.notify_one();
  }
  for (auto& t : done) t.join();
  if (cannot_start) job->fail(cannot_start);
}

bool BlockingService::shutting_down() const {
  std::lock_guard lock(pool_->mu);
  return pool_->stopping;
}

unsigned BlockingService::thread_count() const {
  std::lock_guard lock(pool_->mu);
  return pool_->alive;
}

void BlockingService::shutdown() {
  std::vector<std::thread> all;
  std::deque<std::unique_ptr<BlockingJob>> never_started;
  {
    std::lock_guard lock(pool_->mu);
    pool_->stopping = true;
    all = std::move(pool_->threads);
    pool_->threads.clear();
    pool_->finished.clear();
    never_started = std::move(pool_->queue);
    pool_->queue.clear();
  }
  pool_->wake.notify_all();
  for (auto& t : all) t.join();
  // Destroyed while the context still exists: each drops its coroutine
  // through the context, which its own shutdown then discards.
  never_started.clear();
}

BlockingService& blocking_service(const Executor& ex) {
  return boost::asio::use_service<BlockingService>(boost::asio::query(ex, boost::asio::execution::context));
}

}  // namespace tavrix::rt::detail
