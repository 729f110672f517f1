// The session host against its floor, in one run: every figure is the time
// of one exchange as the client sees it, p50 and p99 over the same count.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "tavrix/common/random.hpp"
#include "tavrix/host/pending_tool_calls.hpp"
#include "tavrix/host/proxy_server.hpp"
#include "tavrix/host/relay.hpp"
#include "tavrix/runtime/runtime.hpp"
#include "tavrix/shim/host_client.hpp"

#include "line_child.hpp"
#include "native_page.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tavrix;

const std::string kCallBody = R"({"arguments":{"n":1,"text":"hello"},"call_id":"c-0","name":"echo"})";
// The floor sends this fixed text, shaped like an answer that echoes the arguments of kCallBody,
// so its payload is comparable to a real one.
const std::string kAnswer = R"({"call_id":"c-0","is_error":false,"result":{"n":1,"text":"hello"}})";

struct Figures {
  double p50_us;
  double p99_us;
};

// Takes a copy to sort, leaving the caller's order alone. The index is cut down to a whole number:
// 3000 samples give 1499 for p50 and 2969 for p99. There must be at least one sample, as size() -
// 1 wraps around on an empty list.
Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  return {at(0.50), at(0.99)};
}

// The floor: a minimal Beast server, one request per connection.
rt::Task<void> floor_connection(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  beast::error_code ec;
  co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  http::response<http::string_body> res(http::status::ok, 11);
  res.set(http::field::content_type, "application/json");
  res.body() = kAnswer;
  // These settings come before prepare_payload, which works out the Content-Length from the body
  // and so has to follow it. Turning keep-alive off makes every exchange pay for a new connection.
  res.keep_alive(false);
  res.prepare_payload();
  co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
}

// Holds only a pointer, so the acceptor must outlive this coroutine. An accept error, such as the
// one closing the acceptor causes, ends the loop.
rt::Task<void> floor_server(tcp::acceptor* acceptor) {
  for (;;) {
    beast::error_code ec;
    tcp::socket s = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    s.set_option(tcp::no_delay(true), ec);
    // Each connection gets its own coroutine, so a slow client doesn't hold up the next accept.
    rt::spawn(acceptor->get_executor(), floor_connection(std::move(s)));
  }
}

// `n` exchanges from a client on its own thread and loop, as the shim is.
rt::Task<std::vector<double>> exchanges(std::uint16_t port, bool post, std::string target, std::string secret, int n) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  // A tenth more exchanges are made and the first tenth is dropped: for 3000, 3300 are run and 300
  // discarded. Below ten there is no warm-up.
  for (int i = 0; i < n + n / 10; ++i) {
    // The body is copied before the clock starts, so only the exchange itself is timed.
    std::string body = post ? kCallBody : std::string();
    auto t0 = Clock::now();
    auto answer = co_await shim::http_exchange(port, post, target, secret, std::move(body), std::nullopt);
    auto t1 = Clock::now();
    // Ends the whole program, since a refused or broken exchange may be quicker than a real one
    // and would improve the figures.
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "exchange failed\n");
      std::exit(1);
    }
    if (i >= n / 10) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());  // after warm-up
  }
  co_return us;
}

// Blocks until the exchanges are done, which is why the lambda may refer to the parameters; the
// coroutine gets its own copies of the strings.
std::vector<double> run_client(std::uint16_t port, bool post, std::string target, std::string secret, int n) {
  return rt::run_here<std::vector<double>>(
      [&] { return exchanges(port, post, target, secret, n); });
}

json::Array bench_tools() {
  return json::Array{json::Object{{"name", "echo"}, {"description", "d"}, {"input_schema", json::Object{}}}};
}

// The last column compares medians only, with the sign always shown; the floor printed against
// itself gives +0.0.
void print(const char* what, const Figures& f, const Figures& floor) {
  std::printf("%-52s %9.1f %9.1f %+9.1f\n", what, f.p50_us, f.p99_us, f.p50_us - floor.p50_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;
  // Writing to a closed socket or child pipe would otherwise kill the process; ignored, it comes
  // back as a write error.
  std::signal(SIGPIPE, SIG_IGN);
  rt::Runtime runtime;
  // The random suffix keeps simultaneous runs apart. Each proxy below gets its own subfolder.
  auto folder = std::filesystem::temp_directory_path() / ("tavrix-host-bench-" + random::secure_hex(6).value());

  // The floor.
  tcp::acceptor acceptor(runtime.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Binding to port 0 lets the system choose a free port, so the number has to be read back.
  const auto floor_port = acceptor.local_endpoint().port();
  rt::spawn(runtime.executor(), floor_server(&acceptor));
  const Figures floor = figures(run_client(floor_port, true, "/v1/tool-calls", "x", n));

  // The host alone: the page answers inside the emit, so only the host's
  // own work is added to the exchange.
  auto inline_pending = std::make_shared<host::PendingToolCalls>();
  host::PendingToolCalls* table = inline_pending.get();
  // Completes the call with its own arguments as the result before returning, so no second thread
  // takes part. The raw table pointer stays good because inline_pending lives until main ends.
  host::ToolCallEmitter answer_at_once = [table](std::string_view, std::string payload) {
    auto v = json::read_strict(payload);
    auto turn = parse_uuid(v->at("turnId").as_string());
    (void)host::complete_tool_call(*table, *turn, std::string(v->at("callId").as_string()), true, v->at("arguments"));
    return true;
  };
  auto relay = host::create_relay(new_uuid_v4(), bench_tools(),
                                  std::make_shared<host::PendingToolCallSink>(inline_pending, answer_at_once));
  relay->begin_turn(new_uuid_v4());
  auto proxy = host::start_proxy(runtime.executor(), relay, folder / "a");
  if (!proxy) return 1;
  std::string secret;
  // The secret is known only once the proxy has started; the client takes it from the same kind of
  // file whose path the shim is given later.
  std::ifstream(proxy->secret_file()) >> secret;
  const Figures tools = figures(run_client(proxy->port(), false, "/v1/tools", secret, n));
  // A turn allows 40 calls: a new one every 40.
  std::vector<double> call_us;
  while (static_cast<int>(call_us.size()) < n) {
    relay->begin_turn(new_uuid_v4());
    auto part = run_client(proxy->port(), true, "/v1/tool-calls", secret, 40);
    // Samples of all batches are pooled before the percentiles are taken, so p99 covers the whole
    // set and is not an average of small batches.
    call_us.insert(call_us.end(), part.begin(), part.end());
  }
  const Figures calls = figures(call_us);

  // The round trip through the real shim, the page on its own thread.
  bench::NativePage page;
  // page is declared before relay2 and so destroyed after it, while the sink uses the page's table
  // and emitter.
  auto relay2 = host::create_relay(new_uuid_v4(), bench_tools(),
                                   std::make_shared<host::PendingToolCallSink>(page.pending(), page.emitter()));
  auto proxy2 = host::start_proxy(runtime.executor(), relay2, folder / "b");
  if (!proxy2) return 1;
  std::vector<double> trip_us;
  {
    bench::LineChild shim({TAVRIX_MCP_PROGRAM},
                          {"TAVRIX_HOST_URL=" + proxy2->url(), "TAVRIX_SECRET_FILE=" + proxy2->secret_file().string()});
    // MCP requires the initialize exchange before any tool call, and doing it here keeps it out of
    // the timings.
    bench::mcp_handshake(shim);
    const int warm = n / 10;
    for (int i = 0; i < n + warm; ++i) {
      // Warm-up calls use up a turn's allowance too, so the count runs over all calls: new turns
      // start at 0, 40, 80 and so on, outside the timed part.
      if (i % 40 == 0) relay2->begin_turn(new_uuid_v4());
      const double us = bench::timed_echo_call(shim, i + 2);
      // A negative time signals a failed call and must not reach the samples.
      if (us < 0) return 1;
      if (i >= warm) trip_us.push_back(us);
    }
  }
  const Figures trip = figures(trip_us);

  std::printf("%d exchanges each, microseconds\n", n);
  std::printf("%-52s %9s %9s %9s\n", "", "p50", "p99", "p50-floor");
  print("floor: minimal Beast server, new connection", floor, floor);
  print("host: GET /v1/tools, new connection", tools, floor);
  print("host: POST /v1/tool-calls, new connection", calls, floor);
  print("round trip: tavrix-mcp -> host -> page thread -> back", trip, floor);

  boost::system::error_code ec;
  acceptor.close(ec);
  proxy->abort();
  proxy2->abort();
  // Comes after both proxies are stopped, as their secret files are in this folder. A failed
  // removal doesn't change the exit status.
  std::filesystem::remove_all(folder, ec);
  return 0;
}
