/*
 * Runs a Unix-socket listener on its own thread and queues a peer for each line feed it sends.
 * listen() prepares the socket and a wake pipe before starting serve(), which alone holds the
 * connection table; the ready queue is shared with callers under the mutex. take_ready() empties
 * that queue, and the destructor wakes and joins the thread before closing the descriptors it
 * polls.
 */
#include "trigger_hub.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace tavrix::bench {

// Peers are shared, so the descriptor number cannot be reused while a queue entry or a caller
// still holds one.
TriggerPeer::~TriggerPeer() { ::close(fd_); }

void TriggerPeer::send(std::string_view order) {
  std::string line(order);
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    // A stream socket may accept only part of the line, hence the running offset; MSG_NOSIGNAL
    // makes a closed connection an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the fake has gone
    done += static_cast<std::size_t>(n);
  }
}

Result<std::unique_ptr<TriggerHub>, std::string> TriggerHub::listen(std::filesystem::path socket) {
  std::unique_ptr<TriggerHub> hub(new TriggerHub());
  hub->path_ = std::move(socket);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = hub->path_.string();
  // The terminating zero must fit too: with Linux's 108-byte sun_path, 107 characters pass and 108
  // are refused.
  if (p.size() >= sizeof addr.sun_path) return err("socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  ::unlink(p.c_str());
  hub->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (hub->listener_ < 0) return err(std::string("socket: ") + std::strerror(errno));
  if (::bind(hub->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(hub->listener_, 64) != 0)
    return err("cannot listen on " + p + ": " + std::strerror(errno));
  if (::pipe2(hub->wake_, O_CLOEXEC) != 0) return err(std::string("pipe: ") + std::strerror(errno));
  // Started last, as serve() reads both descriptors set above; the raw pointer survives moves of
  // the unique_ptr because the hub stays put on the heap.
  hub->thread_ = std::thread([h = hub.get()] { h->serve(); });
  return hub;
}

TriggerHub::~TriggerHub() {
  if (thread_.joinable()) {
    char c = 0;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::size_t TriggerHub::ready() const {
  std::lock_guard lock(mutex_);
  return ready_.size();
}

std::vector<std::shared_ptr<TriggerPeer>> TriggerHub::take_ready() {
  std::lock_guard lock(mutex_);
  return std::exchange(ready_, {});
}

void TriggerHub::serve() {
  struct Conn {
    std::shared_ptr<TriggerPeer> peer;
  };
  std::map<int, Conn> conns;
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns[fd] = Conn{std::make_shared<TriggerPeer>(fd)};
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char buf[256];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        conns.erase(fds[i].fd);  // gone; a holder of its peer may still send (and fail)
        continue;
      }
      std::lock_guard lock(mutex_);
      // Only line feeds count, not the text: "ready\nready\n" in one read queues the peer twice,
      // and a line split over two reads queues it once.
      for (ssize_t k = 0; k < n; ++k)
        if (buf[k] == '\n') ready_.push_back(conns[fds[i].fd].peer);
    }
  }
}

}  // namespace tavrix::bench
