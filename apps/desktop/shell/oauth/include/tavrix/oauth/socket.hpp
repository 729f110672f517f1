#pragma once
// The few socket and thread calls of the sign-in listener, one file per
// operating system (socket_linux.cpp here). Plain blocking sockets and plain
// threads: the listener runs apart from the asynchronous runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrix/common/result.hpp"

namespace tavrix::oauth::net {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) noexcept : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const noexcept { return fd_ >= 0; }
  int native() const noexcept { return fd_; }
  void close() noexcept;

 private:
  int fd_ = -1;
};

enum class Family { v4, v6 };

enum class BindError {
  in_use,       // another socket holds the address and port
  unavailable,  // the family or the loopback address does not exist here
  failed,       // anything else
};

// A listening TCP socket on the family's loopback address, close-on-exec,
// SO_REUSEADDR set (and IPV6_V6ONLY for ::1). Still blocking.
Result<Socket, BindError> listen_loopback(Family family, std::uint16_t port);

std::optional<std::uint16_t> local_port(const Socket& s) noexcept;

bool set_nonblocking(Socket& s, bool on) noexcept;

// One accept attempt; any failure (nothing waiting included) is nullopt.
std::optional<Socket> try_accept(const Socket& listener) noexcept;

void set_timeouts(Socket& s, std::chrono::milliseconds read, std::chrono::milliseconds write) noexcept;

enum class IoError { timed_out, failed };

// Bytes read; 0 is the end of the stream.
Result<std::size_t, IoError> receive(Socket& s, std::span<char> into) noexcept;

// Writes everything, stopping at the first failing write. Never raises SIGPIPE.
Result<void, IoError> send_all(Socket& s, std::string_view bytes) noexcept;

// Shuts down writing and reads for at most `limit`, so the peer reads our
// answer instead of a reset caused by unread bytes.
void shutdown_and_drain(Socket& s, std::chrono::milliseconds limit) noexcept;

// Starts a detached thread with the default stack size; the name is shown
// to the system as far as it allows. The error is the system's text.
Result<void, std::string> start_detached_thread(std::string_view name, std::function<void()> body);

}  // namespace tavrix::oauth::net
