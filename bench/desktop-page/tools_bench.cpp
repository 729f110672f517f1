// A tool call's round trip through the real page, beside its floor, in one
// run: the CLI side (tools-cli, timing tools/call over the standard streams
// of the `tavrix-mcp` its mcp.json names) → the shim → the session's
// loopback host → "cli://tool-call" in the WebKitGTK page → `cli_tool_result`
// through the router → back. The floor is the same CLI and shim against a
// host whose page is native code on a thread of its own, run before and
// after the page's turns. Beside them, the webview layer's own share: an
// event emitted from another thread, heard in the page, which answers with a
// command of the bench's that native code takes at once.
// Usage: desktop_page_tools_bench [calls]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrix/bridge/launch.hpp"
#include "tavrix/bridge/session_files.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/common/random.hpp"
#include "tavrix/host/proxy_server.hpp"
#include "tavrix/host/relay.hpp"

#include "line_child.hpp"
#include "native_page.hpp"
#include "page_harness.hpp"
#include "tools_page.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrix;

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  std::size_t count = 0;
};

// The calls after the first `warm` ones.
Figures figures(std::vector<double> us, std::size_t warm) {
  if (us.size() <= warm) return {};
  us.erase(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(warm));
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  return {at(0.50), at(0.99), us.size()};
}

bool is_result_line(const std::string& line) {
  auto v = json::read_strict(line);
  return v && v->is_object() && v->as_object().contains("type") && v->as_object().at("type") == "result";
}

// The floor: the bench itself is the CLI session (a turn opened in the
// relay, a user line to tools-cli, its output read to the "result" line) and
// native code answers the calls, on the app's own runtime.
Result<std::vector<double>, std::string> floor_run(rt::Runtime& runtime, const fs::path& folder, int turns) {
  bench::NativePage page;
  json::Array tools{json::Object{{"name", "echo"}, {"description", "d"}, {"input_schema", json::Object{}}}};
  auto relay = host::create_relay(new_uuid_v4(), tools,
                                  std::make_shared<host::PendingToolCallSink>(page.pending(), page.emitter()));
  const fs::path run = folder / ("floor-" + random::secure_hex(4).value());
  auto proxy = host::start_proxy(runtime.executor(), relay, run);
  if (!proxy) return err("the floor's host did not start: " + proxy.error().error.message());
  auto mcp = bridge::write_mcp_config(run, bridge::McpServerSpec{TAVRIX_MCP_PROGRAM, proxy->url(), proxy->secret_file()});
  if (!mcp) return err(std::string("the floor's mcp.json: ") + std::string(bridge::launch_error_text(mcp.error())));
  const fs::path times = run / "times";
  {
    bench::LineChild cli({TAVRIX_TOOLS_CLI, "--mcp-config", mcp->string()}, bench::tools_cli_env(times));
    for (int t = 0; t < turns; ++t) {
      relay->begin_turn(new_uuid_v4());
      cli.send(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"go"}]}})");
      while (!is_result_line(cli.next())) {
      }
    }
  }
  proxy->abort();
  return bench::read_times(times);
}

// The webview layer alone, `count` times: the emit from a thread that is not
// the UI thread (as the tool-call sink emits from the runtime) to the native
// command the page's listener sends back, on the UI thread.
struct PingPong {
  std::mutex m;
  std::condition_variable cv;
  long answered = -1;
  std::chrono::steady_clock::time_point sent;
  std::vector<double> us;

  void pong(webview::Call& call) {
    {
      std::lock_guard lock(m);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
      ++answered;
    }
    cv.notify_one();
    call.responder.resolve("null");
  }
};

std::vector<double> ping_pong(bench::PageHarness& h, PingPong& p, int count) {
  auto listening = h.eval(R"(
      await window.__TAVRIX__.event.listen('bench://ping', function (e) {
        window.__TAVRIX__.invoke('bench_pong', {i: e.payload.i});
      });
      return true;)");
  if (!listening) return {};
  std::atomic<bool> done = false;
  std::thread pinger([&] {
    for (long i = 0; i < count; ++i) {
      std::unique_lock lock(p.m);
      p.sent = std::chrono::steady_clock::now();
      h.app().emit("bench://ping", "{\"i\":" + std::to_string(i) + "}");
      p.cv.wait(lock, [&] { return p.answered == i; });
    }
    done = true;
  });
  h.run_until([&] { return done.load(); }, std::chrono::minutes(5));
  pinger.join();
  return p.us;
}

void print(const char* what, const Figures& f, const Figures& floor) {
  std::printf("%-62s %8.1f %8.1f %+9.1f %6.2f\n", what, f.p50_us, f.p99_us, f.p50_us - floor.p50_us,
              f.p50_us / floor.p50_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 3000;
  if (n < 10) {
    std::fprintf(stderr, "usage: desktop_page_tools_bench [calls >= 10]\n");
    return 2;
  }
  const std::size_t warm = static_cast<std::size_t>(n / 10);
  const int turns = (n + n / 10 + bench::kCallsPerTurn - 1) / bench::kCallsPerTurn;
  const fs::path folder = fs::temp_directory_path() / ("tavrix-tools-bench-" + random::secure_hex(6).value());
  fs::create_directories(folder);
  const fs::path page_times = folder / "page-times";
  if (auto ok = bench::install_tools_cli(folder, bench::kCallsPerTurn, page_times); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  PingPong pings;
  auto harness = bench::PageHarness::start({{"bench_pong", [&pings](webview::Call& c) { pings.pong(c); }}});
  if (!harness) {
    std::fprintf(stderr, "%s\n", harness.error().c_str());
    return 1;
  }
  auto& h = **harness;
  const std::string machine = bench::machine_line();

  auto before = floor_run(h.runtime(), folder, turns);
  if (!before) {
    std::fprintf(stderr, "%s\n", before.error().c_str());
    return 1;
  }
  auto helpers = h.eval(std::string(bench::kChatHelpers));
  if (!helpers) {
    std::fprintf(stderr, "page helpers: %s\n", helpers.error().c_str());
    return 1;
  }
  // One session, `turns` messages of 40 calls each; the CLI times them.
  auto page_run = h.eval("var id = await bench.open();\n"
                         "for (var t = 0; t < " + std::to_string(turns) + "; ++t) await bench.turn(id);\n"
                         "await window.__TAVRIX__.invoke('cli_session_close', {sessionId: id});\n"
                         "return bench.retries;",
                         std::chrono::minutes(10));
  if (!page_run) {
    std::fprintf(stderr, "through the page: %s\n", page_run.error().c_str());
    return 1;
  }
  const std::vector<double> webview_us = ping_pong(h, pings, n + static_cast<int>(warm));
  auto after = floor_run(h.runtime(), folder, turns);
  if (!after) {
    std::fprintf(stderr, "%s\n", after.error().c_str());
    return 1;
  }

  const Figures floor1 = figures(*before, warm);
  const Figures floor2 = figures(*after, warm);
  const Figures page = figures(bench::read_times(page_times), warm);
  const Figures webview = figures(webview_us, warm);
  if (page.count < static_cast<std::size_t>(n) || floor1.count < static_cast<std::size_t>(n) ||
      floor2.count < static_cast<std::size_t>(n) || webview.count < static_cast<std::size_t>(n)) {
    std::fprintf(stderr, "too few timed: page %zu, floor %zu and %zu, webview %zu\n", page.count, floor1.count,
                 floor2.count, webview.count);
    return 1;
  }
  std::printf("%s\n", machine.c_str());
  std::printf("tool call round trip as the CLI times it (tools/call over tavrix-mcp's standard streams),\n"
              "%zu calls each after %zu warm-up, %d per turn; microseconds\n",
              page.count, warm, bench::kCallsPerTurn);
  std::printf("%-62s %8s %8s %9s %6s\n", "", "p50", "p99", "p50-floor", "ratio");
  print("floor: shim -> host -> native page thread -> back (before)", floor1, floor1);
  print("page: shim -> host -> WebKitGTK page -> cli_tool_result -> back", page, floor1);
  print("floor: the same, after", floor2, floor1);
  std::printf("the webview layer alone, as native code times it:\n");
  std::printf("%-62s %8.1f %8.1f\n", "emit from a thread -> page listener -> invoke -> native command", webview.p50_us,
              webview.p99_us);
  if (*page_run != "0") std::printf("(cli_send answered turn_in_progress %s times and was sent again)\n", page_run->c_str());

  std::error_code ec;
  fs::remove_all(folder, ec);
  std::fflush(nullptr);
  // The harness's threads may still run (sessions' teardowns): end here.
  std::_Exit(0);
}
