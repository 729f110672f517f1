#pragma once
// Starting a child process and waiting for it.
//
// The child leads a new process group. Its standard output and error are
// pipes (close-on-exec in the parent), standard input is /dev/null or a pipe,
// every descriptor above 2 is closed in the child, its signal mask is empty
// and every signal has its default disposition (SIGPIPE included).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrix/common/result.hpp"
#include "tavrix/process/async.hpp"
#include "tavrix/process/pipe.hpp"

namespace tavrix::process {

enum class StdinMode { null, pipe };

struct SpawnSpec {
  // Path of the executable, no PATH search. A relative path is taken relative
  // to the parent's working folder, not to `cwd`.
  std::filesystem::path program;
  std::vector<std::string> args;                         // argv[1..]; argv[0] is `program`
  std::vector<std::pair<std::string, std::string>> env;  // the child's whole environment
  std::optional<std::filesystem::path> cwd;              // working folder; the parent's when absent
  StdinMode stdin_mode = StdinMode::null;
};

// invalid_argument: a NUL byte in the program, an argument or the environment,
// or an environment name that is empty or contains '='.
enum class SpawnError {
  not_found,
  permission_denied,
  bad_working_folder,
  pipe_failed,
  spawn_failed,
  invalid_argument,
};
std::string_view to_text(SpawnError e) noexcept;

// Exactly one of code (normal exit) and signal (killed by a signal) is set;
// neither is set when the system could not say (somebody else reaped it).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const noexcept { return code && *code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// One child process. Movable; all members may be called from any thread.
// The pidfd and pipes belong to the executor given to spawn(): drop the
// Child and its pipes before the runtime that runs that executor.
class Child {
 public:
  struct Impl;

  explicit Child(std::shared_ptr<Impl> impl) noexcept;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;  // the replaced child is dropped as by ~Child
  // If the child was not reaped: kill_group(), then it is reaped in the
  // background on the executor, without blocking, so no zombie is left.
  // (Should the executor never run again, the last owner reaps it, waiting
  // at most 2 s for the killed child to end.)
  ~Child();

  int pid() const noexcept;

  // Each pipe may be taken once.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();
  std::optional<PipeReader> take_stderr();

  // Waits for the exit and reaps the child; after that it gives the same
  // status again at once. Cancellable (with_timeout): a cancelled wait ends
  // with system_error(operation_aborted) and leaves the child as it was.
  Task<ExitStatus> wait();
  // The status if the child has exited (reaping it), without waiting.
  std::optional<ExitStatus> try_wait();
  bool reaped() const noexcept;

  // Like wait() and try_wait(), but they only look: the child stays unreaped,
  // so kill_group() still reaches whatever else runs in its group (a
  // launcher's real program that holds the pipes) until wait() or try_wait()
  // reaps it. Once it is reaped they give its status. exited() is
  // cancellable as wait() is.
  Task<ExitStatus> exited();
  std::optional<ExitStatus> try_exited();

  // SIGKILL to the child alone, through its pidfd, so a reused pid is never
  // hit. Nothing happens once the child is reaped.
  void kill() noexcept;
  // SIGKILL to the child's whole process group, and to the child itself
  // through its pidfd, should it have moved to another group. Only while the
  // child is not reaped (the group id is its pid, which cannot be reused
  // until then); once it is reaped this does nothing. exited() and
  // try_exited() do not reap, so it still works after them.
  void kill_group() noexcept;

 private:
  std::shared_ptr<Impl> impl_;
};

Result<Child, SpawnError> spawn(Executor ex, const SpawnSpec& spec);

}  // namespace tavrix::process
