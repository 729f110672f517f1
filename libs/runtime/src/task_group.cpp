#include "tavrix/runtime/task_group.hpp"

#include <deque>
#include <list>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "tavrix/runtime/detail/waiter.hpp"
#include "tavrix/runtime/timeout.hpp"

namespace tavrix::rt {

namespace {

TaskFailure failure_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return TaskFailure{x.what(), e};
  } catch (...) {
    return TaskFailure{"unknown failure", e};
  }
}

}  // namespace

struct TaskGroup::State : std::enable_shared_from_this<State> {
  // One started task. Touched on the executor only, like Asio's signals.
  struct Member {
    boost::asio::cancellation_signal signal;
    bool ended = false;
  };
  using MemberIt = std::list<Member>::iterator;

  State(Executor e, OnFailure f) : ex(std::move(e)), on_failure(std::move(f)) {}

  const Executor ex;
  const OnFailure on_failure;
  std::list<Member> members;  // executor only

  mutable std::mutex m;
  bool cancelled = false;
  std::size_t running = 0;  // counted from spawn(), so wait() sees a task not yet started
  std::optional<TaskFailure> failure;
  std::deque<detail::NodePtr> waiters;

  // On the executor.
  void start(Task<void> task) {
    {
      std::lock_guard lk(m);
      if (cancelled) {
        // Cancelled between spawn() and now: never started.
        end_locked();
        return;
      }
    }
    auto it = members.emplace(members.end());
    auto self = shared_from_this();
    boost::asio::co_spawn(ex, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              it->signal.slot(), [self, it](std::exception_ptr e) { self->ended(it, e); }));
  }

  // On the executor, from the task's completion.
  void ended(MemberIt it, std::exception_ptr e) {
    it->ended = true;
    bool first_failure = false;
    {
      std::lock_guard lk(m);
      if (e && (!cancelled || !detail::is_cancellation(e)) && !failure) {
        failure = failure_of(e);
        first_failure = true;
      }
      end_locked();
    }
    // The signal is still in use by the completion that called us.
    boost::asio::post(ex, [self = shared_from_this(), it] { self->members.erase(it); });
    if (first_failure) {
      if (on_failure) on_failure(*failure);  // set once, never changed after
      cancel();
    }
  }

  void end_locked() {
    if (--running == 0) detail::wake_all(waiters);
  }

  void cancel() {
    {
      std::lock_guard lk(m);
      if (cancelled) return;
      cancelled = true;
    }
    boost::asio::dispatch(ex, [self = shared_from_this()] {
      for (auto& member : self->members)
        if (!member.ended) member.signal.emit(boost::asio::cancellation_type::terminal);
    });
  }
};

TaskGroup::TaskGroup(Executor ex, OnFailure on_failure)
    : st_(std::make_shared<State>(std::move(ex), std::move(on_failure))) {}
TaskGroup::TaskGroup(TaskGroup&&) noexcept = default;
TaskGroup& TaskGroup::operator=(TaskGroup&& o) noexcept {
  if (this != &o) {
    if (st_) st_->cancel();
    st_ = std::move(o.st_);
  }
  return *this;
}
TaskGroup::~TaskGroup() {
  if (st_) st_->cancel();
}

bool TaskGroup::spawn(Task<void> task) {
  {
    std::lock_guard lk(st_->m);
    if (st_->cancelled) return false;
    ++st_->running;
  }
  // Named, not a temporary lambda in a call that may run it at once.
  auto begin = [self = st_, t = std::move(task)]() mutable { self->start(std::move(t)); };
  boost::asio::dispatch(st_->ex, std::move(begin));
  return true;
}

void TaskGroup::cancel() { st_->cancel(); }

Task<Result<void, TaskFailure>> TaskGroup::wait() {
  auto st = st_;
  auto w = co_await detail::wait_on(
      [&](const detail::NodePtr& n) {
        std::lock_guard lk(st->m);
        if (st->running == 0) return false;
        st->waiters.push_back(n);
        return true;
      },
      [&](const detail::NodePtr& n) {
        std::lock_guard lk(st->m);
        detail::remove_node(st->waiters, n);
      });
  // Nothing was handed over by the wake, so a late one gives nothing back.
  if (w != detail::Wake::woken) detail::throw_cancelled();
  std::lock_guard lk(st->m);
  if (st->failure) co_return err(*st->failure);
  co_return Result<void, TaskFailure>{};
}

bool TaskGroup::cancelled() const {
  std::lock_guard lk(st_->m);
  return st_->cancelled;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lk(st_->m);
  return st_->running;
}

std::optional<TaskFailure> TaskGroup::failure() const {
  std::lock_guard lk(st_->m);
  return st_->failure;
}

}  // namespace tavrix::rt
