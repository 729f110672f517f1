#include <mutex>

#include "tavrix/bridge/child_env.hpp"
#include "tavrix/bridge/cli_process.hpp"
#include "tavrix/common/utf8.hpp"
#include "tavrix/process/process.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::bridge {

namespace {

struct StderrTail {
  std::mutex mu;
  std::string bytes;
  bool ended = false;  // the reader saw the end of the pipe (or a read error)
  rt::Event end;       // notified once, when `ended` is set
};

// Marks the tail ended however the reader leaves.
struct EndOnExit {
  StderrTail& tail;
  ~EndOnExit() {
    {
      std::lock_guard lock(tail.mu);
      tail.ended = true;
    }
    tail.end.notify();
  }
};

constexpr std::size_t kReadChunk = 8192;

rt::Task<void> read_stdout_lines(process::PipeReader pipe, std::size_t max_line, rt::Sender<std::string> tx) {
  process::LineReader lines(std::move(pipe), max_line);
  for (;;) {
    auto next = co_await lines.next();
    if (!next) {
      if (next.error() == process::LineError::too_long) continue;  // skipped whole, silently
      co_return;                                                   // a read error ends the output
    }
    if (!*next) co_return;
    std::string text = utf8::is_valid(**next) ? std::move(**next) : utf8::to_lossy(**next);
    // Waits while 64 lines are queued: the child then blocks on its own pipe.
    if (!(co_await tx.send(std::move(text)))) co_return;
  }
}

rt::Task<void> read_stderr_tail(process::PipeReader pipe, std::shared_ptr<StderrTail> tail) {
  EndOnExit mark{*tail};
  std::vector<char> buf(kReadChunk);
  for (;;) {
    auto n = co_await pipe.read_some(buf);
    if (!n || *n == 0) co_return;
    std::lock_guard lock(tail->mu);
    const std::size_t got = *n;
    if (got >= kStderrTailBytes) {
      tail->bytes.assign(buf.data() + (got - kStderrTailBytes), kStderrTailBytes);
      continue;
    }
    if (tail->bytes.size() + got > kStderrTailBytes) tail->bytes.erase(0, tail->bytes.size() + got - kStderrTailBytes);
    tail->bytes.append(buf.data(), got);
  }
}

// Holds the killed child until it is reaped, so whoever awaits the task's
// group knows the process (and its group id) is gone.
rt::Task<void> reap_child(process::Child child) { (void)co_await child.wait(); }

}  // namespace

struct CliProcess::Impl {
  process::Child child;
  std::unique_ptr<process::PipeWriter> stdin_pipe;
  rt::Receiver<std::string> lines;
  std::shared_ptr<StderrTail> tail;
  bool killed = false;
  bool exited = false;
  // Where the readers run; the reap after the kill runs there too.
  TaskStarter start_task;
};

namespace {

// After the kill: the child is reaped in the readers' group, or (no group,
// or one that is closing) in the background when its handle goes.
void reap_in_group(CliProcess::Impl& impl) noexcept {
  if (!impl.start_task || impl.child.reaped()) return;
  try {
    (void)impl.start_task(reap_child(std::move(impl.child)));  // a refused task drops the child
  } catch (...) {  // no memory for the task: the child's own drop reaps it
  }
}

}  // namespace

CliProcess::CliProcess(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
CliProcess::CliProcess(CliProcess&&) noexcept = default;
CliProcess& CliProcess::operator=(CliProcess&& o) noexcept {
  if (this != &o) {
    if (impl_) {
      kill_process(*this);
      reap_in_group(*impl_);
    }
    impl_ = std::move(o.impl_);
  }
  return *this;
}
CliProcess::~CliProcess() {
  if (!impl_) return;
  kill_process(*this);
  reap_in_group(*impl_);
}

int CliProcess::pid() const noexcept { return impl_ ? impl_->child.pid() : -1; }

TaskStarter in_group(std::shared_ptr<rt::TaskGroup> group) {
  return [group = std::move(group)](rt::Task<void> task) { return group->spawn(std::move(task)); };
}

Result<CliProcess, process::SpawnError> spawn_cli(rt::Executor ex, const CliSpawnSpec& spec) {
  process::SpawnSpec s;
  s.program = spec.program;
  s.args = spec.args;
  s.cwd = spec.cwd;
  s.env = cli_child_env(spec.inherited ? *spec.inherited : inherited_environment(), spec.program, spec.env);
  s.stdin_mode = process::StdinMode::pipe;
  auto started = process::spawn(ex, s);
  if (!started) return err(started.error());

  process::Child child = std::move(started).value();
  auto out = child.take_stdout();
  auto errp = child.take_stderr();
  auto in = child.take_stdin();
  auto [tx, rx] = rt::channel<std::string>(kOutputLineQueue);
  auto tail = std::make_shared<StderrTail>();
  tail->bytes.reserve(kStderrTailBytes);
  auto out_task = read_stdout_lines(out ? std::move(*out) : process::PipeReader{},
                                    static_cast<std::size_t>(spec.max_line), std::move(tx));
  auto err_task = read_stderr_tail(errp ? std::move(*errp) : process::PipeReader{}, tail);
  if (spec.start_task) {
    // A reader that does not start is dropped with its pipe; the child,
    // dropped here too, is killed.
    if (!spec.start_task(std::move(out_task)) || !spec.start_task(std::move(err_task)))
      return err(process::SpawnError::spawn_failed);
  } else {
    rt::spawn(ex, std::move(out_task));
    rt::spawn(ex, std::move(err_task));
  }

  auto impl = std::make_unique<CliProcess::Impl>(CliProcess::Impl{
      std::move(child),
      in ? std::make_unique<process::PipeWriter>(std::move(*in)) : nullptr,
      std::move(rx),
      std::move(tail),
      false,
      false,
      spec.start_task,
  });
  return CliProcess(std::move(impl));
}

rt::Task<Result<void, StdinError>> write_stdin_line(CliProcess& p, std::string_view text) {
  if (!p.impl_ || !p.impl_->stdin_pipe || !p.impl_->stdin_pipe->is_open())
    co_return err(StdinError{StdinErrorKind::broken_pipe, "child stdin is closed"});
  std::string bytes;
  bytes.reserve(text.size() + 1);
  bytes.append(text);
  bytes += '\n';
  auto r = co_await p.impl_->stdin_pipe->write_all(bytes);
  if (!r) {
    if (r.error() == process::IoError::closed) co_return err(StdinError{StdinErrorKind::broken_pipe, "broken pipe"});
    co_return err(StdinError{StdinErrorKind::other, std::string(process::to_text(r.error()))});
  }
  co_return Result<void, StdinError>{};
}

void close_stdin(CliProcess& p) noexcept {
  if (p.impl_) p.impl_->stdin_pipe.reset();
}

rt::Task<std::optional<std::string>> next_output_line(CliProcess& p) {
  if (!p.impl_) co_return std::nullopt;
  co_return co_await p.impl_->lines.recv();
}

rt::Receiver<std::string>& output_lines(CliProcess& p) noexcept { return p.impl_->lines; }

rt::Task<void> wait_stderr_end(CliProcess& p, std::chrono::steady_clock::duration limit) {
  if (!p.impl_) co_return;
  std::shared_ptr<StderrTail> tail = p.impl_->tail;
  {
    std::lock_guard lock(tail->mu);
    if (tail->ended) co_return;
  }
  // One waiter only; a notify that came first left its permit.
  auto waited = co_await rt::with_timeout(limit, tail->end.wait());
  (void)waited;
}

bool is_running(CliProcess& p) noexcept {
  if (!p.impl_) return false;
  // Only looks: an unreaped child keeps its group id, so kill_process can
  // still reach a launcher's program that outlives it.
  if (p.impl_->child.try_exited()) {
    p.impl_->exited = true;
    return false;
  }
  return true;
}

void kill_process(CliProcess& p) noexcept {
  if (!p.impl_ || p.impl_->killed) return;
  p.impl_->killed = true;
  if (!p.impl_->exited) p.impl_->child.kill_group();
}

void take_and_kill(std::optional<CliProcess>& slot) noexcept {
  if (!slot) return;
  std::optional<CliProcess> taken = std::move(slot);
  slot.reset();
  kill_process(*taken);
}

std::string stderr_tail_text(const CliProcess& p) {
  if (!p.impl_) return {};
  std::lock_guard lock(p.impl_->tail->mu);
  return utf8::to_lossy(p.impl_->tail->bytes);
}

}  // namespace tavrix::bridge
