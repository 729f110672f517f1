// Children on posix_spawn, waited for and signalled through a pidfd.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "pipe_impl_linux.hpp"
#include "tavrix/process/child.hpp"

namespace tavrix::process {

namespace asio = boost::asio;

std::string_view to_text(SpawnError e) noexcept {
  switch (e) {
    case SpawnError::not_found: return "program not found";
    case SpawnError::permission_denied: return "permission denied";
    case SpawnError::bad_working_folder: return "working folder is not usable";
    case SpawnError::pipe_failed: return "could not create a pipe";
    case SpawnError::spawn_failed: return "could not start the program";
    case SpawnError::invalid_argument: return "invalid program, argument or environment entry";
  }
  return "could not start the program";
}

namespace {

// How long the last owner of a killed child that was never reaped waits for
// its exit.
constexpr std::chrono::milliseconds kDropReapBound{2000};

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// An owned descriptor, closed unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// Keeps a descriptor away from 0..2, where a dup2 onto itself in the child
// would be a no-op that leaves it close-on-exec.
bool lift(Fd& fd) {
  if (fd.get() > 2) return true;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd = Fd(moved);
  return true;
}

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return lift(p.read) && lift(p.write);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool valid_spec(const SpawnSpec& spec) {
  if (spec.program.empty() || has_nul(spec.program.native())) return false;
  if (spec.cwd && (spec.cwd->empty() || has_nul(spec.cwd->native()))) return false;
  for (const auto& a : spec.args)
    if (has_nul(a)) return false;
  for (const auto& [name, value] : spec.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) return false;
  }
  return true;
}

bool usable_folder(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

SpawnError map_spawn_errno(int e, const SpawnSpec& spec) {
  // The chdir in the child fails with the same codes as a missing program;
  // look at the folder to tell the two apart.
  if (spec.cwd && (e == ENOENT || e == ENOTDIR || e == EACCES || e == ELOOP || e == ENAMETOOLONG) &&
      !usable_folder(*spec.cwd))
    return SpawnError::bad_working_folder;
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG: return SpawnError::not_found;
    case EACCES:
    case EPERM: return SpawnError::permission_denied;
    default: return SpawnError::spawn_failed;
  }
}

ExitStatus status_of(const siginfo_t& si) {
  ExitStatus s;
  if (si.si_code == CLD_EXITED)
    s.code = si.si_status;
  else if (si.si_code == CLD_KILLED || si.si_code == CLD_DUMPED)
    s.signal = si.si_status;
  return s;
}

// RAII for the spawn attributes and file actions.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  bool fa_ok = false;
  bool attr_ok = false;
  SpawnSetup() {
    fa_ok = posix_spawn_file_actions_init(&fa) == 0;
    attr_ok = posix_spawnattr_init(&attr) == 0;
  }
  ~SpawnSetup() {
    if (fa_ok) posix_spawn_file_actions_destroy(&fa);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

template <class Impl>
std::unique_ptr<Impl> adopt(const Executor& ex, Fd& fd, boost::system::error_code& ec) {
  auto impl = std::unique_ptr<Impl>(new Impl{asio::posix::stream_descriptor(ex)});
  impl->sd.assign(fd.get(), ec);
  if (ec) return nullptr;
  fd.release();
  impl->sd.non_blocking(true, ec);
  if (ec) return nullptr;
  return impl;
}

}  // namespace

struct Child::Impl {
  Impl(Executor e, int p, asio::posix::stream_descriptor fd)
      : ex(std::move(e)), pid(p), pidfd_raw(fd.native_handle()), pidfd(std::move(fd)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  ~Impl() {
    // Only reached unreaped when the background reaper could not run (its
    // executor stopped). The child was killed, so this wait is short; it is
    // bounded all the same (a child stuck in the kernel may outlive SIGKILL
    // for a while), and a child still there after it stays a zombie until
    // the program ends rather than hold up the runtime's end.
    std::lock_guard lock(mu);
    if (!status && group_killed) reap_locked(kDropReapBound);
  }

  // Reaps the child if it has exited, or once it exits within `wait`.
  std::optional<ExitStatus> reap_locked(std::chrono::milliseconds wait = std::chrono::milliseconds::zero()) {
    if (status) return status;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    siginfo_t si{};
    int r;
    for (;;) {
      si = siginfo_t{};
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_raw), &si, WEXITED | WNOHANG);
      if (r != 0 && errno == EINTR) continue;
      // A pidfd that Asio made non-blocking says EAGAIN while the child runs.
      const bool running = (r == 0 && si.si_pid == 0) || (r != 0 && errno == EAGAIN);
      if (!running) break;
      // Wait for the pidfd to turn readable (the exit), up to the deadline,
      // and ask again.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{pidfd_raw, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return std::nullopt;
    }
    if (r != 0) {
      // ECHILD: somebody else reaped it (SIGCHLD ignored, a stray wait(-1)).
      // It is gone either way; nothing is left to wait for.
      if (errno == ECHILD) status = ExitStatus{};
      return status;
    }
    status = status_of(si);
    return status;
  }

  // The status if the child has exited, leaving it unreaped (WNOWAIT), so
  // its pid stays its own and the group can still be signalled.
  std::optional<ExitStatus> peek_locked() {
    if (status) return status;
    siginfo_t si{};
    int r;
    do {
      si = siginfo_t{};
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_raw), &si, WEXITED | WNOHANG | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      // As in reap_locked: reaped by somebody else, so it counts as reaped.
      if (errno == ECHILD) status = ExitStatus{};
      return status;
    }
    if (si.si_pid == 0) return std::nullopt;
    return status_of(si);
  }

  // Reaps, or with `reap` false only looks.
  std::optional<ExitStatus> check_locked(bool reap) { return reap ? reap_locked() : peek_locked(); }

  void kill_group_locked() noexcept {
    if (status) return;
    // The child is unreaped, so its pid (= its group id) cannot have been reused.
    ::killpg(pid, SIGKILL);
    // A child that moved to another group is not in its own any more.
    sys_pidfd_send_signal(pidfd_raw, SIGKILL);
    group_killed = true;
  }

  Executor ex;
  const int pid;
  const int pidfd_raw;                   // for the system calls, from any thread
  asio::posix::stream_descriptor pidfd;  // owns it; waited on from `ex` only
  std::mutex mu;
  std::optional<ExitStatus> status;  // set once reaped
  bool group_killed = false;
  std::optional<PipeWriter> in;
  std::optional<PipeReader> out;
  std::optional<PipeReader> err;
};

namespace {

// Until the child has exited; it is reaped on the way out when `reap`.
Task<ExitStatus> wait_on(std::shared_ptr<Child::Impl> self, bool reap) {
  for (;;) {
    {
      std::lock_guard lock(self->mu);
      if (auto s = self->check_locked(reap)) co_return *s;
    }
    // A pidfd turns readable when its process exits.
    auto [ec] = co_await self->pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
      {
        std::lock_guard lock(self->mu);
        if (auto s = self->check_locked(reap)) co_return *s;
      }
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      co_return ExitStatus{};  // the system failed us
    }
  }
}

// Nobody cancels this one: it has no cancellation slot.
Task<void> reap_in_background(std::shared_ptr<Child::Impl> self) { (void)co_await wait_on(std::move(self), true); }

void drop(std::shared_ptr<Child::Impl> self) {
  if (!self) return;
  {
    std::lock_guard lock(self->mu);
    if (self->status) return;
    self->kill_group_locked();
    if (self->reap_locked()) return;
  }
  auto ex = self->ex;
  asio::co_spawn(ex, reap_in_background(std::move(self)), asio::detached);
}

}  // namespace

Child::Child(std::shared_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    drop(std::move(impl_));
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Child::~Child() { drop(std::move(impl_)); }

int Child::pid() const noexcept { return impl_ ? impl_->pid : -1; }

std::optional<PipeWriter> Child::take_stdin() {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  return std::exchange(impl_->in, std::nullopt);
}
std::optional<PipeReader> Child::take_stdout() {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  return std::exchange(impl_->out, std::nullopt);
}
std::optional<PipeReader> Child::take_stderr() {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  return std::exchange(impl_->err, std::nullopt);
}

Task<ExitStatus> Child::wait() {
  if (!impl_) return []() -> Task<ExitStatus> { co_return ExitStatus{}; }();
  return wait_on(impl_, true);
}

Task<ExitStatus> Child::exited() {
  if (!impl_) return []() -> Task<ExitStatus> { co_return ExitStatus{}; }();
  return wait_on(impl_, false);
}

std::optional<ExitStatus> Child::try_wait() {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  return impl_->reap_locked();
}

std::optional<ExitStatus> Child::try_exited() {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  return impl_->peek_locked();
}

bool Child::reaped() const noexcept {
  if (!impl_) return true;
  std::lock_guard lock(impl_->mu);
  return impl_->status.has_value();
}

void Child::kill() noexcept {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  if (!impl_->status) sys_pidfd_send_signal(impl_->pidfd_raw, SIGKILL);
}

void Child::kill_group() noexcept {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  impl_->kill_group_locked();
}

Result<Child, SpawnError> spawn(Executor ex, const SpawnSpec& spec) {
  if (!valid_spec(spec)) return err(SpawnError::invalid_argument);

  std::error_code fs_ec;
  const std::filesystem::path program = std::filesystem::absolute(spec.program, fs_ec);
  if (fs_ec) return err(SpawnError::not_found);

  std::vector<std::string> argv_store;
  argv_store.reserve(spec.args.size() + 1);
  argv_store.push_back(spec.program.string());
  argv_store.insert(argv_store.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  env_store.reserve(spec.env.size());
  for (const auto& [name, value] : spec.env) env_store.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe in_pipe, out_pipe, err_pipe;
  if (spec.stdin_mode == StdinMode::pipe && !make_pipe(in_pipe)) return err(SpawnError::pipe_failed);
  if (!make_pipe(out_pipe) || !make_pipe(err_pipe)) return err(SpawnError::pipe_failed);

  SpawnSetup setup;
  if (!setup.fa_ok || !setup.attr_ok) return err(SpawnError::spawn_failed);
  auto* fa = &setup.fa;
  bool ok = true;
  if (spec.stdin_mode == StdinMode::pipe)
    ok = ok && posix_spawn_file_actions_adddup2(fa, in_pipe.read.get(), 0) == 0;
  else
    ok = ok && posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0) == 0;
  ok = ok && posix_spawn_file_actions_adddup2(fa, out_pipe.write.get(), 1) == 0;
  ok = ok && posix_spawn_file_actions_adddup2(fa, err_pipe.write.get(), 2) == 0;
  if (spec.cwd) ok = ok && posix_spawn_file_actions_addchdir_np(fa, spec.cwd->c_str()) == 0;
  // Whatever the parent has open, close-on-exec or not, stays out of the child.
  ok = ok && posix_spawn_file_actions_addclosefrom_np(fa, 3) == 0;

  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  ok = ok && posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                       POSIX_SPAWN_SETPGROUP) == 0;
  ok = ok && posix_spawnattr_setsigmask(&setup.attr, &empty_mask) == 0;
  ok = ok && posix_spawnattr_setsigdefault(&setup.attr, &all_signals) == 0;
  ok = ok && posix_spawnattr_setpgroup(&setup.attr, 0) == 0;
  if (!ok) return err(SpawnError::spawn_failed);

  pid_t pid = -1;
  // glibc reports a failed exec (and a failed file action) as the return value.
  const int rc = ::posix_spawn(&pid, program.c_str(), fa, &setup.attr, argv.data(), envp.data());
  in_pipe.read.reset();
  out_pipe.write.reset();
  err_pipe.write.reset();
  if (rc != 0) return err(map_spawn_errno(rc, spec));

  // Until it is reaped the pid cannot be reused, so opening the pidfd now is safe.
  Fd pidfd(sys_pidfd_open(pid));
  auto abandon = [pid]() {
    ::kill(pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  };
  if (pidfd.get() < 0) {
    abandon();
    return err(SpawnError::spawn_failed);
  }

  boost::system::error_code ec;
  asio::posix::stream_descriptor pidfd_sd(ex);
  pidfd_sd.assign(pidfd.get(), ec);
  if (ec) {
    abandon();
    return err(SpawnError::spawn_failed);
  }
  pidfd.release();
  auto impl = std::make_shared<Child::Impl>(ex, pid, std::move(pidfd_sd));
  Child child(impl);  // from here on, dropping `child` kills and reaps

  auto out = adopt<PipeReader::Impl>(ex, out_pipe.read, ec);
  auto errr = out ? adopt<PipeReader::Impl>(ex, err_pipe.read, ec) : nullptr;
  std::unique_ptr<PipeWriter::Impl> in;
  if (errr && spec.stdin_mode == StdinMode::pipe) in = adopt<PipeWriter::Impl>(ex, in_pipe.write, ec);
  if (!out || !errr || (spec.stdin_mode == StdinMode::pipe && !in)) return err(SpawnError::pipe_failed);

  impl->out.emplace(std::move(out));
  impl->err.emplace(std::move(errr));
  if (in) impl->in.emplace(std::move(in));
  return child;
}

}  // namespace tavrix::process
