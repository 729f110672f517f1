/*
 * Runs a scripted HTTP server on a loopback port, with one background thread driving a single
 * io_context. The accept loop starts one coroutine per connection, which reads requests in turn,
 * records each, asks the handler for a reply and then sends it or misbehaves as the reply's mode
 * says. The test thread reads the record under a mutex, and socket work after the setup stays on
 * the background thread. The handler runs on that thread too, so it must not call stop(), which
 * would wait for a task queued behind it.
 */
#include "test_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <future>

#include <atomic>
#include <thread>

namespace tavrix::shim::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Declaration order matters: the acceptor and the work guard use ctx, so they come after it and
// are destroyed before it.
struct TestHost::Impl {
  HostHandler handler;
  asio::io_context ctx{1};
  // Keeps ctx.run() from returning while there is nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  tcp::acceptor acceptor{ctx};
  std::uint16_t port = 0;
  // Guards `seen`, which the background thread fills and the test thread copies, and also the
  // socket list.
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;
  // Weak pointers, so that a connection's coroutine owns its socket and the socket goes away when
  // the coroutine ends.
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  std::atomic<std::uint64_t> next_connection{0};
  std::thread thread;
  bool stopped = false;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Closing the acceptor in stop() completes the pending accept with an error, which ends the
      // loop here.
      if (ec) co_return;
      s.set_option(tcp::no_delay(true), ec);
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      {
        std::lock_guard lock(mu);
        // Closed connections leave expired entries; drop them as new ones come.
        std::erase_if(sockets, [](const std::weak_ptr<tcp::socket>& w) { return w.expired(); });
        sockets.push_back(sock);
      }
      // The counter is raised before use, so the first connection is number 1. Tests can compare
      // these numbers to see whether a connection was reused.
      asio::co_spawn(ctx, serve(sock, ++next_connection), asio::detached);
    }
  }

  static std::string raw_reply(const HostReply& r) {
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    for (auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    // The JSON content type is a default: a scripted header with that name, in any letter case,
    // replaces it.
    bool json_type = true;
    for (auto& [k, v] : r.headers) if (boost::iequals(k, "content-type")) json_type = false;
    if (json_type) head += "Content-Type: application/json\r\n";
    switch (r.mode) {
      case HostReply::Mode::chunked: {
        head += "Transfer-Encoding: chunked\r\n\r\n";
        // Gives at most three chunks: a body of 10 bytes has a step of 4 and is sent as 4, 4 and
        // 2. An empty body skips the loop and leaves just the closing zero chunk.
        std::size_t step = std::max<std::size_t>(1, r.body.size() / 3 + 1);
        for (std::size_t i = 0; i < r.body.size(); i += step) {
          std::string part = r.body.substr(i, step);
          char len[32];
          // Chunk sizes are hexadecimal in HTTP, so a chunk of 26 bytes is announced as 1a.
          std::snprintf(len, sizeof len, "%zx\r\n", part.size());
          head += len + part + "\r\n";
        }
        head += "0\r\n\r\n";
        return head;
      }
      case HostReply::Mode::until_close:
        return head + "Connection: close\r\n\r\n" + r.body;
      // stall_body also comes through here. Its head announces the full length, which keeps the
      // client waiting for the missing half.
      default:
        return head + "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> sock, std::uint64_t conn) {
    // Lives across requests because a read may already have taken in bytes of the next request.
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      // A parser handles one message, so each round needs a new one.
      http::request_parser<http::string_body> parser;
      // Raises Beast's default body limit so that large test requests get through.
      parser.body_limit(64 * 1024 * 1024);
      co_await http::async_read(*sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto& req = parser.get();
      SeenRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (auto& f : req) {
        std::string name(f.name_string());
        // tolower needs a value in the unsigned char range; a negative char would be undefined
        // behaviour.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace(name, std::string(f.value()));
      }
      r.body = req.body();
      r.connection = conn;
      {
        std::lock_guard lock(mu);
        // Recorded before the reply is made, so requests that are never answered show up as well.
        seen.push_back(r);
      }
      HostReply reply = handler(r);
      if (reply.delay.count() > 0) {
        // A timer wait suspends just this coroutine, so other connections are served during the
        // delay.
        asio::steady_timer t(ctx, reply.delay);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (reply.mode == HostReply::Mode::close_early) {
        sock->close(ec);
        co_return;
      }
      if (reply.mode == HostReply::Mode::never) {
        // The suspended coroutine keeps the socket alive and open. The hour is not waited out at
        // the end of a test, because the destructor stops the context.
        asio::steady_timer t(ctx, std::chrono::hours(1));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (reply.mode == HostReply::Mode::stall_body) {
        std::string text = raw_reply(reply);
        // Cuts half the body, rounded down: 10 bytes lose the last 5. A body of one byte loses
        // nothing, so stalling needs at least two.
        text.resize(text.size() - reply.body.size() / 2);
        co_await asio::async_write(*sock, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        asio::steady_timer t(ctx, std::chrono::hours(1));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      co_await asio::async_write(*sock, asio::buffer(raw_reply(reply)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      // For until_close the shutdown is what marks the end of the body.
      if (ec || reply.mode == HostReply::Mode::until_close || !req.keep_alive()) {
        sock->shutdown(tcp::socket::shutdown_both, ec);
        sock->close(ec);
        co_return;
      }
    }
  }
};

TestHost::TestHost(HostHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, which is read back after the bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->ctx, impl_->accept_loop(), asio::detached);
  // The socket is already listening at this point, so a client may connect as soon as the
  // constructor returns.
  impl_->thread = std::thread([this] { impl_->ctx.run(); });
}

TestHost::~TestHost() {
  // Must come first: stop() waits for a task on the context, which needs the thread to be still
  // running. After that the context can be stopped and the thread joined.
  stop();
  impl_->work.reset();
  impl_->ctx.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void TestHost::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  std::promise<void> done;
  auto fut = done.get_future();
  // Sockets must not be used from two threads at once, so the closing is posted to the thread that
  // runs them. The reference to `done` stays valid because stop() waits below.
  asio::post(impl_->ctx, [this, &done] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    std::lock_guard lock(impl_->mu);
    for (auto& w : impl_->sockets) {
      if (auto s = w.lock()) s->close(ec);
    }
    done.set_value();
  });
  fut.wait();
}

std::uint16_t TestHost::port() const { return impl_->port; }
std::string TestHost::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<SeenRequest> TestHost::requests() const {
  std::lock_guard lock(impl_->mu);
  // Returns a copy made under the lock, so the caller can look through it while new requests
  // arrive.
  return impl_->seen;
}

HostHandler echo_host(std::string tools_body, std::string secret) {
  return [tools_body, secret](const SeenRequest& r) -> HostReply {
    auto it = r.headers.find("x-tavrix-session");
    // The session header must be there exactly once and match; a repeated header is refused even
    // if its values are right.
    if (it == r.headers.end() || r.headers.count("x-tavrix-session") != 1 || it->second != secret) {
      return {401, R"({"error":{"code":"unauthorized"}})"};
    }
    if (r.target == "/v1/tools") return {200, tools_body};
    if (r.target == "/v1/tool-calls") {
      boost::json::value body = boost::json::parse(r.body);
      boost::json::object out;
      // Sends the caller's own call_id back, so a test can match the answer to its request.
      out["call_id"] = body.at("call_id");
      out["is_error"] = false;
      out["result"] = boost::json::object{{"echo", body.at("arguments")}};
      return {200, boost::json::serialize(out)};
    }
    return {404, R"({"error":{"code":"not_found"}})"};
  };
}

}  // namespace tavrix::shim::testing
