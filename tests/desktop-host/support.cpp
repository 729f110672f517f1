/*
 * Gives the desktop host tests a page, a session and an HTTP client to work with. A Session joins
 * a relay to a running proxy and sends its tool calls through the pending table's sink to
 * PageEvents, which queues them for the test; answer_call then completes the waiting call from the
 * ids in the queued payload. RawConn speaks to the proxy's port over a plain socket, with requests
 * built as text, so tests control the exact bytes and see how the connection ends. The page is
 * shared between threads under a mutex and must outlive the sessions that emit to it.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <strings.h>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "tavrix/common/random.hpp"

namespace tavrix::host::testing {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

TempFolder::TempFolder() {
  path_ = fs::temp_directory_path() / ("tavrix-host-test-" + random::secure_hex(8).value());
  fs::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The error_code form does not throw on a failed removal, which would end the program from a
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ToolCallEmitter PageEvents::emitter() {
  return [this](std::string_view event, std::string payload) {
    // A false return tells the sink the event was not delivered; nothing is queued or counted
    // then.
    if (fail_.load()) return false;
    if (event != kToolCallEvent) return false;
    auto value = json::read_strict(payload);
    EXPECT_TRUE(value.ok()) << payload;
    {
      std::lock_guard lock(m_);
      // A payload that does not parse fails the test but is still queued, as null, so a waiting
      // next() wakes up instead of timing out.
      events_.push_back(value ? std::move(*value) : json::Value());
      ++total_;
    }
    cv_.notify_all();
    return true;
  };
}

std::optional<json::Value> PageEvents::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  // The predicate covers an event queued before the wait began as well as spurious wakeups.
  if (!cv_.wait_for(lock, limit, [&] { return !events_.empty(); })) return std::nullopt;
  json::Value v = std::move(events_.front());
  events_.pop_front();
  return v;
}

std::size_t PageEvents::count() const {
  std::lock_guard lock(m_);
  return total_;
}

// False when the turn id does not parse or the table no longer accepts an answer for this call, as
// after its shim was killed.
bool answer_call(PendingToolCalls& pending, const json::Value& payload, bool ok, json::Value result) {
  auto turn = parse_uuid(payload.at("turnId").as_string());
  if (!turn) return false;
  return complete_tool_call(pending, *turn, std::string(payload.at("callId").as_string()), ok, std::move(result))
      .ok();
}

// Tests index into this list, so the order matters: tools[2] is "big".
json::Array sample_tools() {
  json::Array tools;
  for (const char* name : {"echo", "fail", "big"}) {
    tools.push_back(json::Object{{"name", name},
                                 {"description", std::string("the ") + name + " tool"},
                                 {"input_schema", json::Object{{"type", "object"}}}});
  }
  return tools;
}

Session::Session(rt::Runtime& rt, std::shared_ptr<PendingToolCalls> pending, PageEvents& page, json::Array tools,
                 ProxyOptions options, std::chrono::steady_clock::duration call_timeout)
    : runtime(rt) {
  auto sink = std::make_shared<PendingToolCallSink>(std::move(pending), page.emitter());
  relay = create_relay(new_uuid_v4(), std::move(tools), sink, call_timeout);
  auto started = start_proxy(runtime.executor(), relay, folder.path() / "run" / relay->session_id().to_string(),
                             options);
  if (!started) {
    // gtest's ASSERT macros cannot be used in a constructor. proxy stays empty after this, and the
    // destructor checks for that; abort(), stop() and wait_stopped() need it set.
    ADD_FAILURE() << "the host did not start: " << started.error().error.message();
    return;
  }
  proxy.emplace(std::move(*started));
  port = proxy->port();
  // Read from the file, as the shim does; getline leaves out a line end.
  std::ifstream in(proxy->secret_file());
  std::getline(in, secret);
}

Session::~Session() {
  if (!proxy) return;
  // Abort comes first, since the wait itself asks nothing to stop. It ends before the members are
  // destroyed.
  abort();
  wait_stopped();
}

namespace {
rt::Task<void> wait_for(ProxyHandle* proxy) { co_await proxy->wait_stopped(); }
rt::Task<bool> stop_within(ProxyHandle* proxy, std::chrono::steady_clock::duration grace) {
  co_return co_await proxy->stop(grace);
}
}  // namespace

void Session::abort() { proxy->abort(); }
bool Session::stop(std::chrono::steady_clock::duration grace) { return runtime.block_on(stop_within(&*proxy, grace)); }
void Session::wait_stopped() { runtime.block_on(wait_for(&*proxy)); }

namespace {

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Without this, Nagle's algorithm could hold back a small piece of a request that a test sends
  // in parts.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Waits for `fd` to be readable; false after `limit`.
bool readable(int fd, std::chrono::steady_clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Zero still polls once, so bytes already there are found even at the deadline. After EINTR
    // the time left is worked out afresh from the same deadline.
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace

// A failed connect leaves fd_ at -1: send() then returns false and read_answer() nothing.
RawConn::RawConn(std::uint16_t port) : fd_(connect_loopback(port)) {}
RawConn::~RawConn() { close(); }

void RawConn::close() {
  if (fd_ >= 0) ::close(fd_);
  // Keeps a second close, such as the destructor's, from hitting a descriptor number reused
  // meanwhile.
  fd_ = -1;
}

bool RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a connection closed by the host into an error return instead of a SIGPIPE
    // that would end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<Answer> RawConn::read_answer(std::chrono::milliseconds limit, bool to_head) {
  const auto until = std::chrono::steady_clock::now() + limit;
  http::response_parser<http::string_body> parser;
  // Beast limits response bodies by default, and large tool answers must pass.
  parser.body_limit(boost::none);
  // Makes put() go on into the body; otherwise it stops after the header.
  parser.eager(true);
  // An answer to HEAD may state a Content-Length with no body behind it; without skip the parser
  // would wait for those bytes.
  parser.skip(to_head);
  std::string buf = std::move(pending_);
  pending_.clear();
  for (;;) {
    if (!buf.empty()) {
      boost::beast::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
      // need_more just means an incomplete piece: what was not consumed stays in buf and is
      // offered again with the next bytes.
      if (ec && ec != http::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
      if (used > 0 && !buf.empty()) continue;
    }
    if (!readable(fd_, until)) return std::nullopt;
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A close counts as no answer, even where it would mark the end of a body without a length.
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  // Bytes past this answer belong to the next one on the same connection.
  pending_ = std::move(buf);
  auto res = parser.release();
  Answer a;
  a.status = res.result_int();
  a.content_type = std::string(res[http::field::content_type]);
  a.connection = std::string(res[http::field::connection]);
  a.body = std::move(res.body());
  for (const auto& f : res) {
    std::string name(f.name_string());
    if (name.size() >= 15 && strncasecmp(name.c_str(), "access-control-", 15) == 0) a.access_control = true;
  }
  return a;
}

// True for an orderly close or a reset. *reset is written just when recv fails, so the caller must
// set it beforehand. Any byte that arrives instead is consumed and gives false.
bool RawConn::closed_within(std::chrono::milliseconds limit, bool* reset) {
  const auto until = std::chrono::steady_clock::now() + limit;
  if (!pending_.empty()) return false;
  for (;;) {
    if (!readable(fd_, until)) return false;
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (reset) *reset = errno == ECONNRESET;
      return errno == ECONNRESET;
    }
    return false;  // more bytes arrived
  }
}

// Any failure to connect counts, not just ECONNREFUSED.
bool port_refuses(std::uint16_t port) {
  int fd = connect_loopback(port);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

// extra goes in unchanged before the blank line, so each header in it needs its own \r\n.
std::string get_request(std::string_view target, std::string_view secret, std::string_view extra) {
  std::string r = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += "X-Tavrix-Session: " + std::string(secret) + "\r\n";
  r += extra;
  r += "\r\n";
  return r;
}

std::string post_request(std::string_view target, std::string_view secret, std::string_view body,
                         std::string_view extra) {
  std::string r = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  r += "X-Tavrix-Session: " + std::string(secret) + "\r\n";
  // Counts bytes, not characters: {"a":"é"} is 9 characters but 10 bytes in UTF-8.
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += extra;
  r += "\r\n";
  r += body;
  return r;
}

}  // namespace tavrix::host::testing
