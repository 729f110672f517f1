#pragma once
// A session's loopback tool host: an HTTP/1.1 server on 127.0.0.1 with a
// port the system chooses, one linear coroutine per connection, every
// request through `guard_request`. Bounds that hold before a caller has
// shown the secret: the head's size, a time limit on reading a head (also
// while a kept-alive connection is idle) and a body, and a cap on open
// connections. No time limit runs while the relay answers: a tool call may
// wait at the session's turn gate. A call whose client closes its connection
// while it waits ends at once, as an abort would end it.
//
// `start_proxy` binds the listener, writes the session's secret file and
// starts serving. The returned handle stops the server: `stop` lets the
// requests being answered finish, waits at most the grace time and then
// aborts, which closes every socket and unwinds every connection (a call
// waiting for the web application ends, its pending entry goes, the turn
// gate is released). Dropping the handle starts a graceful stop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "tavrix/common/result.hpp"
#include "tavrix/host/proxy_api.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::host {

struct ProxyOptions {
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
  // After an answer sent without reading the request's body: how long, and
  // how much, is read and dropped so the client sees the answer, not a reset.
  std::chrono::steady_clock::duration drain_timeout = std::chrono::seconds(1);
  std::size_t drain_bytes = std::size_t{1} << 20;
  std::size_t max_connections = 32;
  std::uint32_t header_limit = 8 * 1024;
};

class ProxyServer;

// The failing step of `start_proxy` and the system's error.
struct ProxyStartError {
  enum class Step { listen, secret_file } step;
  std::error_code error;
};

class ProxyHandle {
 public:
  explicit ProxyHandle(std::shared_ptr<ProxyServer> server) : server_(std::move(server)) {}
  ProxyHandle(ProxyHandle&&) noexcept = default;
  ProxyHandle& operator=(ProxyHandle&&) noexcept;
  ProxyHandle(const ProxyHandle&) = delete;
  ProxyHandle& operator=(const ProxyHandle&) = delete;
  ~ProxyHandle();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", no path.
  std::string url() const;
  const std::filesystem::path& secret_file() const;

  // From any thread; each returns at once.
  void shutdown();
  void abort();
  // Completes once the listener and every connection have ended.
  rt::Task<void> wait_stopped();
  // shutdown, up to `grace` for the server to end, then abort; true when it
  // ended within the grace time.
  rt::Task<bool> stop(std::chrono::steady_clock::duration grace = std::chrono::seconds(2));
  // Connections open now; may be read from any thread.
  std::size_t open_connections() const;

 private:
  std::shared_ptr<ProxyServer> server_;
};

// Binds 127.0.0.1:0, then creates `run_folder` and the secret file in it
// (`secret`), then serves `api` on `ex`. Nothing is left running on failure;
// a secret file it could not finish is removed.
Result<ProxyHandle, ProxyStartError> start_proxy(const rt::Executor& ex, std::shared_ptr<ShimApi> api,
                                                 const std::filesystem::path& run_folder,
                                                 ProxyOptions options = {});

}  // namespace tavrix::host
