#include "tavrix/host/proxy_server.hpp"

#include <atomic>
#include <array>
#include <map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tavrix/common/json.hpp"
#include "tavrix/host/proxy_guard.hpp"
#include "tavrix/host/proxy_platform.hpp"
#include "tavrix/host/proxy_secret.hpp"
#include "tavrix/runtime/task_group.hpp"
#include "tavrix/runtime/timeout.hpp"
#include "tavrix/runtime/with_stop.hpp"

namespace tavrix::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::use_awaitable;
constexpr int kListenBacklog = 64;

// Completes once the client has closed its end of the connection (or it
// broke) while its request is being answered. Bytes the client sends
// meanwhile are left for the parser, and from then on nothing is watched:
// readiness would stay signalled, and those bytes are no close.
rt::Task<void> watch_peer_close(tcp::socket& socket) {
  boost::system::error_code ec;
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(kUse, ec));
  if (ec == asio::error::operation_aborted) co_return;
  if (!ec) {
    const std::size_t waiting = socket.available(ec);
    if (!ec && waiting > 0) {
      asio::steady_timer never(socket.get_executor(), std::chrono::steady_clock::time_point::max());
      co_await never.async_wait(asio::redirect_error(kUse, ec));
    }
  }
}

}  // namespace

// One accepted connection. The record lives until its coroutine has ended.
struct ProxyConnection {
  explicit ProxyConnection(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for the next request's head
};

class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
 public:
  ProxyServer(rt::Executor ex, tcp::acceptor acceptor, ProxyState state, std::filesystem::path secret_file,
              ProxyOptions options)
      : ex_(std::move(ex)),
        acceptor_(std::move(acceptor)),
        state_(std::move(state)),
        secret_file_(std::move(secret_file)),
        options_(options),
        port_(acceptor_.local_endpoint().port()),
        tasks_(ex_) {}

  void start() { tasks_.spawn(accept_loop(shared_from_this())); }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& secret_file() const { return secret_file_; }
  // Any thread: the map itself belongs to the runtime thread, its size is mirrored.
  std::size_t open_connections() const { return open_count_.load(std::memory_order_relaxed); }

  void shutdown() {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self] { self->shutdown_here(); });
  }
  void abort() {
    auto self = shared_from_this();
    asio::dispatch(ex_, [self] { self->abort_here(); });
  }

  rt::Task<void> wait_stopped() { (void)co_await tasks_.wait(); }

 private:
  // The accept loop and the connection coroutines are the server's task
  // group, and keep the server alive; the connections are also held here so
  // that a stop can close their sockets.
  static rt::Task<void> accept_loop(std::shared_ptr<ProxyServer> self) {
    try {
      co_await self->accept_connections();
    } catch (...) {
      // An abort; the listener is closed already.
    }
  }

  rt::Task<void> accept_connections() {
    while (!stopping_) {
      auto socket = co_await accept_connection(acceptor_);
      if (stopping_ || !acceptor_.is_open()) co_return;
      if (!socket) {
        // Out of descriptors or memory for now: wait a little rather than
        // spin; the listener stays.
        asio::steady_timer pause(ex_, std::chrono::milliseconds(50));
        boost::system::error_code ec;
        co_await pause.async_wait(asio::redirect_error(kUse, ec));
        continue;
      }
      if (connections_.size() >= options_.max_connections) {
        boost::system::error_code ec;
        socket->close(ec);
        continue;
      }
      boost::system::error_code ec;
      socket->set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<ProxyConnection>(std::move(*socket));
      const std::uint64_t id = ++next_connection_;
      connections_.emplace(id, conn);
      if (!tasks_.spawn(serve_connection(shared_from_this(), conn, id))) connections_.erase(id);
      open_count_.store(connections_.size(), std::memory_order_relaxed);
    }
  }

  static rt::Task<void> serve_connection(std::shared_ptr<ProxyServer> self, std::shared_ptr<ProxyConnection> conn,
                                         std::uint64_t id) {
    // A broken connection ends this connection only; an abort ends them all.
    try {
      co_await self->serve(*conn);
    } catch (...) {
    }
    beast::error_code ec;
    conn->stream.socket().close(ec);
    self->connections_.erase(id);
    self->open_count_.store(self->connections_.size(), std::memory_order_relaxed);
  }

  rt::Task<void> serve(ProxyConnection& conn) {
    auto& stream = conn.stream;
    beast::flat_buffer buffer;
    for (;;) {
      if (stopping_) co_return;
      conn.idle = true;
      http::request_parser<http::empty_body> head;
      head.header_limit(options_.header_limit);
      // The announced size is judged after the secret, never by the parser.
      head.body_limit(boost::none);
      beast::error_code ec;
      stream.expires_after(options_.head_timeout);
      co_await http::async_read_header(stream, buffer, head, asio::redirect_error(kUse, ec));
      conn.idle = false;
      if (ec) co_return;

      const auto& req = head.get();
      const unsigned version = req.version();
      const bool keep_alive = req.keep_alive();
      const bool head_only = req.method() == http::verb::head;
      RequestHead request;
      request.method = req.method_string();
      request.target = req.target();
      for (auto [it, end] = req.equal_range(kSessionHeader); it != end; ++it)
        request.session_values.push_back(it->value());
      if (auto length = head.content_length()) request.content_length = *length;
      const GuardVerdict verdict = guard_request(state_, request);

      bool body_left = !head.is_done();
      ShimReply reply;
      switch (verdict.kind) {
        case GuardVerdict::Kind::refuse:
          reply = error_reply(verdict.status, verdict.code);
          break;
        case GuardVerdict::Kind::list_tools:
          stream.expires_never();
          reply = co_await state_.api->list_tools();
          break;
        case GuardVerdict::Kind::call_tool: {
          http::request_parser<http::string_body> whole(std::move(head));
          whole.body_limit(kMaxToolCallBody);
          stream.expires_after(options_.body_timeout);
          co_await http::async_read(stream, buffer, whole, asio::redirect_error(kUse, ec));
          if (ec) {
            reply = error_reply(413, "payload_too_large");
            break;
          }
          body_left = false;
          stream.expires_never();
          // A client that goes away while its call waits (at the turn gate or
          // for the page) ends the call at once: the relay's wait is
          // cancelled, which removes its pending entry and lets the gate go.
          auto answered = co_await rt::with_stop(watch_peer_close(stream.socket()),
                                                 state_.api->call_tool(std::move(whole.get().body())));
          if (!answered) co_return;
          reply = std::move(*answered);
          break;
        }
      }

      // A body left unread must never be parsed as the next request.
      const bool close = !keep_alive || body_left || stopping_;
      http::response<http::string_body> res;
      res.version(version == 10 ? 10 : 11);
      res.result(response_status(reply.status));
      res.set(http::field::content_type, "application/json");
      res.body() = json::write_sorted(reply.body);
      res.keep_alive(!close);
      res.prepare_payload();
      stream.expires_after(options_.write_timeout);
      http::response_serializer<http::string_body> out(res);
      // An answer to HEAD has its length but no body.
      if (head_only) co_await http::async_write_header(stream, out, asio::redirect_error(kUse, ec));
      else co_await http::async_write(stream, out, asio::redirect_error(kUse, ec));
      if (ec) co_return;
      if (close) {
        if (body_left) co_await drain(stream, buffer);
        co_return;
      }
    }
  }

  // Half-closes, then reads and drops what the client still sends, for a
  // moment and up to a bound, so it reads the answer instead of a reset.
  rt::Task<void> drain(beast::tcp_stream& stream, beast::flat_buffer& buffer) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::size_t taken = buffer.size();
    buffer.consume(buffer.size());
    std::array<char, 16 * 1024> scratch{};
    stream.expires_after(options_.drain_timeout);
    while (taken < options_.drain_bytes) {
      const std::size_t n = co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(kUse, ec));
      if (ec) break;
      taken += n;
    }
  }

  void shutdown_here() {
    if (stopping_) return;
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Idle connections go now; busy ones end after their answer.
    for (auto& [id, conn] : connections_) {
      if (conn->idle) conn->stream.socket().close(ec);
    }
  }

  void abort_here() {
    stopping_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    // Every wait of every connection ends, wherever it is: reading, at the
    // turn gate, or waiting for the page.
    tasks_.cancel();
    for (auto& [id, conn] : connections_) conn->stream.socket().close(ec);
  }

  rt::Executor ex_;
  tcp::acceptor acceptor_;
  ProxyState state_;
  std::filesystem::path secret_file_;
  ProxyOptions options_;
  std::uint16_t port_;
  std::map<std::uint64_t, std::shared_ptr<ProxyConnection>> connections_;
  std::atomic<std::size_t> open_count_{0};
  std::uint64_t next_connection_ = 0;
  bool stopping_ = false;
  rt::TaskGroup tasks_;
};

ProxyHandle& ProxyHandle::operator=(ProxyHandle&& o) noexcept {
  if (this != &o) {
    if (server_) server_->shutdown();
    server_ = std::move(o.server_);
  }
  return *this;
}

ProxyHandle::~ProxyHandle() {
  if (server_) server_->shutdown();
}

std::uint16_t ProxyHandle::port() const { return server_->port(); }
std::string ProxyHandle::url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
const std::filesystem::path& ProxyHandle::secret_file() const { return server_->secret_file(); }
void ProxyHandle::shutdown() { server_->shutdown(); }
void ProxyHandle::abort() { server_->abort(); }
rt::Task<void> ProxyHandle::wait_stopped() { return server_->wait_stopped(); }
std::size_t ProxyHandle::open_connections() const { return server_->open_connections(); }

rt::Task<bool> ProxyHandle::stop(std::chrono::steady_clock::duration grace) {
  auto server = server_;
  server->shutdown();
  auto ended = co_await rt::with_timeout(grace, server->wait_stopped());
  if (ended) co_return true;
  server->abort();
  co_await server->wait_stopped();
  co_return false;
}

Result<ProxyHandle, ProxyStartError> start_proxy(const rt::Executor& ex, std::shared_ptr<ShimApi> api,
                                                 const std::filesystem::path& run_folder, ProxyOptions options) {
  auto listener = open_loopback_listener(ex, kListenBacklog);
  if (!listener) return err(ProxyStartError{ProxyStartError::Step::listen, listener.error()});
  auto secret_file = run_folder / kSecretFileName;
  auto secret = write_secret_file(run_folder, secret_file);
  if (!secret) return err(ProxyStartError{ProxyStartError::Step::secret_file, secret.error()});
  auto server = std::make_shared<ProxyServer>(ex, std::move(*listener), ProxyState{std::move(*secret), std::move(api)},
                                              std::move(secret_file), options);
  server->start();
  return ProxyHandle(std::move(server));
}

}  // namespace tavrix::host
