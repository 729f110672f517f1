#pragma once
// Tasks that belong to one owner: a session's driver, its readers and its
// loopback connections. A task of a group that fails ends its group's work,
// never the program; the owner cancels the group and waits for it when it
// closes.
//
//   rt::TaskGroup group(ex, on_failure);   // the session's group
//   group.spawn(drive_session(...));
//   group.spawn(read_lines(...));
//   ...
//   group.cancel();                        // closing the session
//   auto r = co_await group.wait();        // every task has ended
//
// Cancel: every task of the group gets terminal cancellation (the kit's
// per-operation cancellation: the wait it is in, or the next one it starts,
// ends with system_error(operation_aborted), and so does every later
// co_await of the task). A task that catches it may still finish its own
// clean-up; the group counts it as running until it returns. A group once
// cancelled refuses new tasks: spawn() returns false and drops the task
// unstarted.
//
// Failure: an exception that escapes a task, other than the cancellation the
// group itself asked for, is the group's failure. The first one is kept,
// handed to `on_failure` (on the group's executor, once), and then the whole
// group is cancelled: the session ends, the rest of the program goes on.
// wait() gives that failure once every task has ended.
//
// The group's executor must run on one thread (the Runtime's loop, or
// run_here's); spawn() and cancel() may be called from any thread, and from
// inside the group's own tasks. wait() from a task of the same group never
// returns (that task is one it waits for). Dropping the group cancels its
// tasks but cannot wait for them: a task must not refer to anything that
// dies with its owner unless the owner awaited wait() first.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tavrix/common/result.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::rt {

// How a task of a group failed.
struct TaskFailure {
  std::string what;          // the exception's what(), or "unknown failure"
  std::exception_ptr error;  // the exception itself
};

class TaskGroup {
 public:
  using OnFailure = std::function<void(const TaskFailure&)>;

  explicit TaskGroup(Executor ex, OnFailure on_failure = nullptr);
  TaskGroup(TaskGroup&&) noexcept;
  TaskGroup& operator=(TaskGroup&&) noexcept;  // the replaced group is cancelled
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();  // cancel(), without waiting

  // Starts `task` on the group's executor. False, and the task never runs,
  // once the group is cancelled.
  bool spawn(Task<void> task);
  // Terminal cancellation to every task of the group; idempotent.
  void cancel();
  // Until no task of the group runs (at once when none does): the first
  // failure, if a task failed. Cancellable like the kit's other waits.
  Task<Result<void, TaskFailure>> wait();

  bool cancelled() const;
  std::size_t running() const;  // tasks started and not yet ended
  std::optional<TaskFailure> failure() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace tavrix::rt
