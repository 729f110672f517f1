/*
 * Watches one child process through a Linux pidfd. open() turns the pid into a descriptor, and
 * ended() alternates between a non-blocking waitid peek and an asynchronous wait on that
 * descriptor. The peek comes first, so a child that has already ended is reported without waiting.
 */
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "exit_watch.hpp"

namespace tavrix::bridge::detail {

namespace asio = boost::asio;

struct ExitWatch::Impl {
  Impl(rt::Executor ex, int fd) : raw(fd), desc(std::move(ex), fd) {}
  // The same descriptor number as in desc, kept for waitid. desc owns it and closes it, so raw
  // must not be closed on its own.
  int raw;
  asio::posix::stream_descriptor desc;
};

std::optional<ExitWatch> ExitWatch::open(rt::Executor ex, int pid) {
  if (pid <= 0) return std::nullopt;
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return std::nullopt;
  return ExitWatch(std::make_unique<Impl>(std::move(ex), static_cast<int>(fd)));
}

ExitWatch::ExitWatch(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
ExitWatch::ExitWatch(ExitWatch&&) noexcept = default;
ExitWatch& ExitWatch::operator=(ExitWatch&&) noexcept = default;
ExitWatch::~ExitWatch() = default;

rt::Task<std::optional<process::ExitStatus>> ExitWatch::ended() {
  for (;;) {
    siginfo_t si{};
    int r;
    do {
      si = siginfo_t{};
      // WNOWAIT: look only; the Child that owns the process reaps it.
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(impl_->raw), &si, WEXITED | WNOHANG | WNOWAIT);
    } while (r != 0 && errno == EINTR);
    if (r != 0) co_return std::nullopt;  // reaped by somebody else
    // With WNOHANG a still running child also gives 0; si_pid then keeps the zero set before the
    // call.
    if (si.si_pid != 0) {
      process::ExitStatus s;
      if (si.si_code == CLD_EXITED) {
        s.code = si.si_status;
      } else {
        s.signal = si.si_status;
      }
      co_return s;
    }
    // A pidfd turns readable when its process ends.
    auto [ec] = co_await impl_->desc.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    // Cancellation leaves as an exception, so it is not mistaken for an unknown status.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::nullopt;
  }
}

}  // namespace tavrix::bridge::detail
