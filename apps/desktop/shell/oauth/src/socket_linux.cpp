// Linux form of the sign-in listener's socket and thread calls.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "tavrix/oauth/socket.hpp"

namespace tavrix::oauth::net {

namespace {

// Splits 1500 ms into 1 second and 500000 microseconds.
timeval to_timeval(std::chrono::milliseconds d) noexcept {
  if (d.count() <= 0) d = std::chrono::milliseconds(1);  // 0 would mean "no time-out"
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

// Closes the descriptor held so far, then takes over the other one and leaves -1 behind, so that a
// descriptor has one owner and isn't closed twice.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void Socket::close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close harmless; without it, a descriptor number reused elsewhere could be
  // closed by mistake.
  fd_ = -1;
}

// Opens a listener that only this machine can reach. The error tells a taken port (in_use) from an
// address family or loopback address the system lacks (unavailable), with failed for the rest.
Result<Socket, BindError> listen_loopback(Family family, std::uint16_t port) {
  const int domain = family == Family::v4 ? AF_INET : AF_INET6;
  // Close-on-exec: CLI children must never inherit the sign-in port.
  Socket s(::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) {
    return err(errno == EAFNOSUPPORT ? BindError::unavailable : BindError::failed);
  }
  const int one = 1;
  // Lets a port whose last connection sits in TIME_WAIT be bound again;
  // Linux still refuses a second live listener.
  if (::setsockopt(s.native(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return err(BindError::failed);
  }
  int rc;
  if (family == Family::v4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(s.native(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  } else {
    // Keeps the IPv6 socket to IPv6 only. Linux accepts this option only before bind.
    if (::setsockopt(s.native(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
      return err(BindError::failed);
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::bind(s.native(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    const int e = errno;
    if (e == EADDRINUSE) return err(BindError::in_use);
    if (e == EADDRNOTAVAIL || e == EAFNOSUPPORT) return err(BindError::unavailable);
    return err(BindError::failed);
  }
  if (::listen(s.native(), SOMAXCONN) != 0) {
    // With SO_REUSEADDR two sockets can both bind the port while neither listens, so a clash may
    // show up only here.
    return err(errno == EADDRINUSE ? BindError::in_use : BindError::failed);
  }
  return s;
}

// Asks the kernel for the bound port, which also gives the real number when the socket was bound
// to port 0.
std::optional<std::uint16_t> local_port(const Socket& s) noexcept {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(s.native(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
  return std::nullopt;
}

bool set_nonblocking(Socket& s, bool on) noexcept {
  const int flags = ::fcntl(s.native(), F_GETFL);
  if (flags < 0) return false;
  // Changes just the one bit and keeps the other status flags; the second call is skipped when the
  // mode is already right.
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || ::fcntl(s.native(), F_SETFL, wanted) == 0;
}

std::optional<Socket> try_accept(const Socket& listener) noexcept {
  // Accepted sockets do not inherit non-blocking mode here.
  const int fd = ::accept4(listener.native(), nullptr, nullptr, SOCK_CLOEXEC);
  // On a non-blocking listener an empty queue ends here too, so the caller can't tell "nobody
  // waiting" from a real accept error.
  if (fd < 0) return std::nullopt;
  return Socket(fd);
}

void set_timeouts(Socket& s, std::chrono::milliseconds read, std::chrono::milliseconds write) noexcept {
  const timeval r = to_timeval(read);
  const timeval w = to_timeval(write);
  (void)::setsockopt(s.native(), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  (void)::setsockopt(s.native(), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

// For a non-empty buffer, a result of 0 means the peer has closed its sending side. Signals that
// interrupt the call are retried.
Result<std::size_t, IoError> receive(Socket& s, std::span<char> into) noexcept {
  for (;;) {
    const ssize_t n = ::recv(s.native(), into.data(), into.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    // A passed SO_RCVTIMEO shows as EAGAIN.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return err(IoError::timed_out);
    return err(IoError::failed);
  }
}

Result<void, IoError> send_all(Socket& s, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    // May send only part of the text, so the loop drops what went out and goes on. MSG_NOSIGNAL
    // turns a vanished peer into an error instead of a SIGPIPE, which by default ends the process.
    // The time-out covers each call, not the whole text, and on an error some bytes may already be
    // sent.
    const ssize_t n = ::send(s.native(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return err(IoError::timed_out);
      return err(IoError::failed);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Ends our sending side, then reads and discards until the peer closes or the limit passes.
// Closing with unread input makes Linux reset the connection, which could cost the peer the end of
// the answer.
void shutdown_and_drain(Socket& s, std::chrono::milliseconds limit) noexcept {
  if (::shutdown(s.native(), SHUT_WR) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char sink[4096];
  for (;;) {
    // Worked out anew each round, so a peer that keeps sending, or repeated signals, can't stretch
    // the wait past the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd p{s.native(), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return;
    // MSG_DONTWAIT keeps a false wake-up from poll from blocking beyond the deadline.
    const ssize_t n = ::recv(s.native(), sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return;
  }
}

// Success means the thread started, not that the body finished. Nobody can join it, so whatever
// the body refers to must outlive it.
Result<void, std::string> start_detached_thread(std::string_view name, std::function<void()> body) {
  // Linux shows at most 15 bytes of a thread's name.
  std::string shown(name.substr(0, 15));
  try {
    std::thread t([shown = std::move(shown), body = std::move(body)]() mutable {
      (void)::pthread_setname_np(::pthread_self(), shown.c_str());
      // A failing body ends its own thread only; a lock it held is marked
      // unusable by its guard on the way out.
      try {
        body();
      } catch (...) {
      }
    });
    // Needed before t goes out of scope: destroying a joinable std::thread ends the process.
    t.detach();
  } catch (const std::system_error& e) {
    return err(std::string(e.what()));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  return {};
}

}  // namespace tavrix::oauth::net
