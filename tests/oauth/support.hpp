#pragma once
// Raw loopback clients and free ports for the sign-in listener's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrix/oauth/config.hpp"

namespace tavrix::oauth::testing {

enum class Loopback { v4, v6 };

inline void PrintTo(Loopback f, std::ostream* os) { *os << (f == Loopback::v4 ? "127.0.0.1" : "::1"); }

inline int open_socket(Loopback family) {
  return ::socket(family == Loopback::v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

inline bool bind_to(int fd, Loopback family, std::uint16_t port) {
  if (family == Loopback::v4) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
}

// `n` distinct ports that the system just handed out on 127.0.0.1 and that
// are free on ::1 too. Parallel tests each take their own.
inline std::vector<std::uint16_t> free_ports(std::size_t n) {
  std::vector<int> held;
  std::vector<std::uint16_t> ports;
  while (ports.size() < n) {
    const int fd = open_socket(Loopback::v4);
    bind_to(fd, Loopback::v4, 0);
    const std::uint16_t p = port_of(fd);
    held.push_back(fd);
    const int v6 = open_socket(Loopback::v6);
    const bool v6_free = v6 >= 0 && bind_to(v6, Loopback::v6, p);
    if (v6 >= 0) ::close(v6);
    if (v6_free || v6 < 0) ports.push_back(p);
  }
  for (int fd : held) ::close(fd);
  return ports;
}

// Listening sockets of another program on `ports`, closed when it goes.
class Occupied {
 public:
  Occupied(Loopback family, const std::vector<std::uint16_t>& ports) {
    for (const auto p : ports) {
      const int fd = open_socket(family);
      if (fd < 0) {
        bound_ = false;
        continue;
      }
      fds_.push_back(fd);
      bound_ = bound_ && bind_to(fd, family, p) && ::listen(fd, 1) == 0;
    }
  }
  Occupied(const Occupied&) = delete;
  Occupied& operator=(const Occupied&) = delete;
  ~Occupied() {
    for (const int fd : fds_) ::close(fd);
  }
  // False when a port could not be taken (or the family is missing).
  bool bound() const { return bound_; }

 private:
  std::vector<int> fds_;
  bool bound_ = true;
};

// A config for tests: its own ports, short pauses and a short time-out.
inline OauthConfig test_config(std::size_t port_count = 2) {
  OauthConfig c;
  c.ports = free_ports(port_count);
  c.accept_pause = std::chrono::milliseconds(5);
  c.io_timeout = std::chrono::milliseconds(1000);
  c.drain_time = std::chrono::milliseconds(100);
  return c;
}

class Client {
 public:
  Client(Loopback family, std::uint16_t port) : fd_(open_socket(family)) {
    timeval tv{10, 0};  // a guard against a hung test, never reached when all is well
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    if (family == Loopback::v4) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    connected_ = rc == 0;
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void end_writing() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the server closes (see reset()).
  std::string read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        reset_ = n < 0 && errno == ECONNRESET;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The server ended the connection with a reset rather than a close: a
  // browser may then lose the answer, whatever this client read before.
  bool reset() const { return reset_; }

 private:
  int fd_;
  bool connected_ = false;
  bool reset_ = false;
};

struct Response {
  int status = 0;
  std::string head;
  std::string body;
  bool reset = false;  // the connection ended with a reset
};

inline Response parse_response(const std::string& raw) {
  Response r;
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  return r;
}

inline Response exchange(Loopback family, std::uint16_t port, std::string_view request, bool end_writing = false) {
  Client c(family, port);
  c.send(request);
  if (end_writing) c.end_writing();
  Response r = parse_response(c.read_all());
  r.reset = c.reset();
  return r;
}

// Replaces every "{port}" in `text`.
inline std::string with_port(std::string text, std::uint16_t port) {
  const std::string p = std::to_string(port);
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}", at + p.size()))
    text.replace(at, 6, p);
  return text;
}

// A post of `body` to the token endpoint; `extra` holds whole header lines.
inline std::string token_post(std::string_view body, std::string_view extra = "") {
  std::string r = "POST /oauth/google/token HTTP/1.1\r\nHost: localhost:{port}\r\n";
  r.append(extra).append("Content-Type: text/plain\r\nContent-Length: ");
  r.append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return r;
}

}  // namespace tavrix::oauth::testing
