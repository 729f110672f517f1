#pragma once
// One CLI child of a chat session: its input pipe, its standard-output lines
// (bounded, with a line-length limit) and a bounded tail of its standard
// error. Nothing here knows which CLI runs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/bridge/environment.hpp"
#include "tavrix/common/result.hpp"
#include "tavrix/process/child.hpp"
#include "tavrix/runtime/chan.hpp"
#include "tavrix/runtime/task_group.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::bridge {

inline constexpr std::size_t kStderrTailBytes = 65536;
inline constexpr std::size_t kOutputLineQueue = 64;

// Where the process's two reader tasks run, and the reap of the process once
// it is killed: for a session, its task group (a reader's failure then ends
// the session, not the program, and awaiting the group awaits the process's
// end). False when the task was not started (the group is closing).
using TaskStarter = std::function<bool(rt::Task<void>)>;

// Starts tasks in `group`, which the starter keeps alive.
TaskStarter in_group(std::shared_ptr<rt::TaskGroup> group);

struct CliSpawnSpec {
  std::filesystem::path program;  // from locate_cli
  std::vector<std::string> args;
  std::filesystem::path cwd;  // the session's work folder
  EnvPairs env;               // added after the scrub, in order; a later pair wins
  std::uint64_t max_line = std::uint64_t{16} << 20;
  // The environment the child inherits before the scrub; this program's own
  // when absent.
  std::optional<EnvPairs> inherited;
  // Detached on the executor when empty.
  TaskStarter start_task;
};

enum class StdinErrorKind { broken_pipe, other };
struct StdinError {
  StdinErrorKind kind;
  std::string text;
};

class CliProcess {
 public:
  struct Impl;
  explicit CliProcess(std::unique_ptr<Impl> impl) noexcept;
  CliProcess(CliProcess&&) noexcept;
  CliProcess& operator=(CliProcess&&) noexcept;
  // kill_process, then a child not yet reaped is reaped by a task started
  // through the spawn's `start_task`; without one, or when it is refused,
  // the child handle's drop kills its group and reaps it in the background.
  ~CliProcess();

  int pid() const noexcept;

 private:
  friend rt::Task<Result<void, StdinError>> write_stdin_line(CliProcess& p, std::string_view text);
  friend void close_stdin(CliProcess& p) noexcept;
  friend rt::Task<std::optional<std::string>> next_output_line(CliProcess& p);
  friend rt::Receiver<std::string>& output_lines(CliProcess& p) noexcept;
  friend rt::Task<void> wait_stderr_end(CliProcess& p, std::chrono::steady_clock::duration limit);
  friend bool is_running(CliProcess& p) noexcept;
  friend void kill_process(CliProcess& p) noexcept;
  friend std::string stderr_tail_text(const CliProcess& p);
  std::unique_ptr<Impl> impl_;
};

// Starts the child with all three streams piped, in `cwd`, with the
// scrubbed environment plus `env`, and the two reader tasks on `ex` (or
// through `start_task`). A reader that cannot be started fails the start
// (spawn_failed) and the child is killed.
Result<CliProcess, process::SpawnError> spawn_cli(rt::Executor ex, const CliSpawnSpec& spec);

// The text, one line feed, in one write. No input pipe any more:
// broken_pipe "child stdin is closed"; a reader that went away: broken_pipe.
rt::Task<Result<void, StdinError>> write_stdin_line(CliProcess& p, std::string_view text);
// The child sees the end of its input.
void close_stdin(CliProcess& p) noexcept;

// The next standard-output line (invalid UTF-8 as U+FFFD); none once the
// output ended and every queued line was taken.
rt::Task<std::optional<std::string>> next_output_line(CliProcess& p);

// The line channel itself, for a caller that waits on it beside other
// channels (rt::recv_first takes a line only when it delivers it).
rt::Receiver<std::string>& output_lines(CliProcess& p) noexcept;

// Waits, at most `limit`, until the standard-error reader has seen the end
// of its pipe, so a text the child wrote just before it exited is in the
// tail. Standard output and standard error are read apart: the end of one
// says nothing about the other.
rt::Task<void> wait_stderr_end(CliProcess& p, std::chrono::steady_clock::duration limit);

// Asks without waiting; false once the child has exited.
bool is_running(CliProcess& p) noexcept;

// Once per process, and only before its exit was seen: SIGKILL to the
// child's process group (a launcher script and the real program it runs
// both go). Does not wait.
void kill_process(CliProcess& p) noexcept;

// Empties the slot; a process it held is killed and dropped.
void take_and_kill(std::optional<CliProcess>& slot) noexcept;

// The last at most 65,536 bytes of standard error, invalid UTF-8 as U+FFFD.
std::string stderr_tail_text(const CliProcess& p);

}  // namespace tavrix::bridge
