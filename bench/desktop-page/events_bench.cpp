// A CLI line's way to the page, through the real desktop program: the fake
// Claude (events_cli) writes a recorded-shape line, the session's CLI reader,
// parser, driver, event channel and pump carry it, the webview emits it as
// "cli://event", and the page answers at once through the command bridge;
// the answer's arrival on the UI thread is the end. The floor, in the same
// run: the same payload text written by a child into a pipe, read by one
// thread and emitted through the webview layer alone, answered the same way.
// The answer hop is in both, so it cancels out of the comparison.
//
// Then throughput: one session and then many at once flooding text deltas,
// counted and seq-checked per session in the page, beside the webview layer
// emitting the same payloads as fast as it takes them.
//
// Usage: desktop_page_events_bench [samples] [flood lines] [sessions] [rounds]

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "page_harness.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/envelope.hpp"
#include "tavrix/host/pump.hpp"
#include "trigger_hub.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tavrix;
using bench::monotonic_ns;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::cerr << "desktop_page_events_bench: " << why << std::endl;
  std::fflush(nullptr);
  _exit(1);
}

template <class T>
T must(Result<T, std::string> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error());
  return std::move(r).value();
}

void must(Result<void, std::string> r, const char* what) {
  if (!r) fail(std::string(what) + ": " + r.error());
}

// The page's part: answer each stamped text delta at once, or count the
// events per session, checking that seq goes up by one, and report when
// every expected session has finished its turn.
constexpr const char* kPageScript = R"JS(
  var api = window.__TAVRIX__;
  window.bench = {latency: true, expect: 0, finished: 0, sessions: new Map()};
  await api.event.listen('cli://event', function (e) {
    var b = window.bench, p = e.payload, ev = p.event;
    var kind = ev.type === 'bridge' ? ev.data.type : ev.type;
    var text = kind === 'text' ? ev.data.data.text : null;
    if (b.latency) {
      if (text !== null && text.charCodeAt(0) === 116) api.invoke('bench_ack', {t: text});
      return;
    }
    var s = b.sessions.get(p.sessionId);
    if (!s) { s = {seq: 0, lines: 0, gaps: 0}; b.sessions.set(p.sessionId, s); }
    if (p.seq !== s.seq + 1) s.gaps++;
    s.seq = p.seq;
    if (text !== null) s.lines++;
    if (kind === 'turn_done' && ++b.finished === b.expect) {
      var r = {sessions: b.sessions.size, lines: 0, gaps: 0, min: Infinity, max: 0};
      b.sessions.forEach(function (v) {
        r.lines += v.lines; r.gaps += v.gaps; r.min = Math.min(r.min, v.lines); r.max = Math.max(r.max, v.lines);
      });
      api.invoke('bench_done', r);
    }
  });
  window.flood = function (n) { window.bench = {latency: false, expect: n, finished: 0, sessions: new Map()}; };
  window.openSessions = async function (n) {
    var ids = [];
    for (var i = 0; i < n; i++) {
      var open = await api.invoke('cli_session_open', {params: {provider: 'claude', mode: 'chat',
          instructions: 'Answer briefly.', tools: [{name: 'echo'}]}});
      await api.invoke('cli_send', {sessionId: open.sessionId, text: 'go', context: ''});
      ids.push(open.sessionId);
    }
    return ids;
  };
  window.closeSessions = async function (ids) {
    for (var i = 0; i < ids.length; i++) await api.invoke('cli_session_close', {sessionId: ids[i]});
    return ids.length;
  };
  return true;
)JS";

// The smallest step of the page's performance.now(), in microseconds.
constexpr const char* kClockStep = R"JS(
  var step = Infinity, a = performance.now();
  for (var i = 0; i < 200; i++) {
    var b;
    do { b = performance.now(); } while (b === a);
    step = Math.min(step, b - a);
    a = b;
  }
  return Math.round(step * 1000);
)JS";

struct Latency {
  std::vector<std::int64_t>* samples = nullptr;  // where arrivals go now
  std::size_t wanted = 0;
  std::shared_ptr<bench::TriggerPeer> writer;  // asked for the next line
  std::size_t unreadable = 0;
};

struct Flood {
  std::int64_t done_at = 0;
  std::string report;
};

std::int64_t stamp_of(const std::string& args) {
  auto v = json::read_strict(args);
  if (!v || !v->is_object()) return -1;
  const json::Value* t = v->as_object().if_contains("t");
  if (!t || !t->is_string() || t->as_string().size() < 2) return -1;
  return std::strtoll(t->as_string().c_str() + 1, nullptr, 10);
}

double percentile(std::vector<std::int64_t> v, double p) {
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return static_cast<double>(v[std::clamp<std::size_t>(rank, 1, v.size()) - 1]) / 1000.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "median (lowest-highest)" of rates.
std::string spread(const std::vector<double>& v) {
  char out[96];
  std::snprintf(out, sizeof out, "%6.0f (%.0f-%.0f)", median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()));
  return out;
}

// The floor's writer: a child that writes finished payloads into a pipe,
// and the one thread that reads them and emits each through the webview.
struct FloorLine {
  pid_t pid = -1;
  std::thread reader;
};

FloorLine start_floor_line(webview::App& app, const fs::path& socket) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string program = EVENTS_CLI;
  const std::string sock = socket.string();
  const char* argv[] = {program.c_str(), "--floor", sock.c_str(), nullptr};
  FloorLine f;
  const int rc = posix_spawn(&f.pid, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) fail("cannot start " + program);
  f.reader = std::thread([&app, fd = fds[0]] {
    std::string buf;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1)
        app.emit(std::string(host::kEventName), buf.substr(start, nl - start));
      buf.erase(0, start);
    }
    ::close(fd);
  });
  return f;
}

// The payloads of `sessions` sessions of `lines` deltas each and a turn's
// end, interleaved as a fair pump would send them.
std::vector<std::string> flood_payloads(std::size_t sessions, std::size_t lines) {
  std::vector<Uuid> ids(sessions);
  for (auto& id : ids) id = new_uuid_v4();
  const Uuid turn = new_uuid_v4();
  std::vector<std::string> out;
  out.reserve(sessions * (lines + 1));
  const std::string text = "All done: the tool answered, and here is some more text.";
  for (std::uint64_t seq = 1; seq <= lines; ++seq)
    for (const auto& id : ids)
      out.push_back(host::envelope_json(
          {id, turn, seq, host::provider_event::Bridge{bridge::event::Text{text, bridge::TextKind::Delta}}}));
  for (const auto& id : ids)
    out.push_back(host::envelope_json({id, turn, lines + 1, host::provider_event::Bridge{bridge::event::TurnDone{}}}));
  return out;
}

struct FloodResult {
  double rate = 0;  // lines per second
  std::string report;
};

void check_report(const FloodResult& r, std::size_t sessions, std::size_t lines, const char* side) {
  auto v = json::read_strict(r.report);
  if (!v || !v->is_object()) fail(std::string(side) + ": no report from the page");
  const auto& o = v->as_object();
  auto num = [&](const char* k) {
    const json::Value* n = o.if_contains(k);
    return n && n->is_number() ? n->to_number<std::uint64_t>() : ~std::uint64_t{0};
  };
  if (num("sessions") != sessions || num("lines") != sessions * lines || num("gaps") != 0 || num("min") != lines ||
      num("max") != lines)
    fail(std::string(side) + ": the page counted " + r.report);
}

// The count in argv[i], else `fallback`; at least one.
std::size_t count_arg(int argc, char** argv, int i, std::size_t fallback) {
  if (argc <= i) return fallback;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(argv[i], &end, 10);
  if (end == argv[i] || *end != '\0' || n == 0 || n > 10000000) fail(std::string("not a count: ") + argv[i]);
  return static_cast<std::size_t>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t samples = count_arg(argc, argv, 1, 3000);
  const std::size_t lines = count_arg(argc, argv, 2, 10000);
  const std::size_t many = count_arg(argc, argv, 3, 20);
  const std::size_t rounds = count_arg(argc, argv, 4, 5);
  constexpr std::size_t kWarmUp = 200;
  constexpr std::size_t kBlocks = 6;  // floor and product alternate, block by block

  const char* run = std::getenv("XDG_RUNTIME_DIR");
  const char* home = std::getenv("HOME");
  if (!run || !home) fail("run it through run.sh (it sets HOME, XDG folders and DISPLAY)");
  must(bench::install_fake_claude(fs::path(home) / "bench-bin", EVENTS_CLI), "fake claude");
  const fs::path recording = bench::test_data_dir() / "real-cli" / "claude-p-loopback-mock-include-partial-messages.jsonl";
  ::setenv("BENCH_EVENTS_RECORDING", recording.c_str(), 1);
  auto cli_hub = must(bench::TriggerHub::listen(fs::path(run) / "events-cli.sock"), "trigger socket");
  auto floor_hub = must(bench::TriggerHub::listen(fs::path(run) / "events-floor.sock"), "trigger socket");
  ::setenv("BENCH_EVENTS_TRIGGER", cli_hub->path().c_str(), 1);

  Latency latency;
  Flood flood;
  std::unordered_map<std::string, bench::NativeCommand> commands;
  commands["bench_ack"] = [&latency](webview::Call& call) {
    const std::int64_t arrived = monotonic_ns();
    const std::int64_t stamp = stamp_of(call.args);
    call.responder.resolve("null");
    if (!latency.samples || latency.samples->size() >= latency.wanted) return;
    if (stamp <= 0) {
      ++latency.unreadable;
      return;
    }
    latency.samples->push_back(arrived - stamp);
    if (latency.samples->size() < latency.wanted) latency.writer->send("line");
  };
  commands["bench_done"] = [&flood](webview::Call& call) {
    flood.done_at = monotonic_ns();
    flood.report = call.args;
    call.responder.resolve("null");
  };
  auto harness = must(bench::PageHarness::start(std::move(commands)), "desktop");
  auto& h = *harness;
  must(h.eval(kPageScript), "page script");
  const std::string clock_step = must(h.eval(kClockStep), "page clock");

  // Latency: both writers inside their turn, then blocks of one line at a
  // time (the next only once the page has answered the last).
  FloorLine floor_line = start_floor_line(h.app(), floor_hub->path());
  auto open_one = must(h.eval("return await openSessions(1);"), "open a session");
  if (!h.run_until([&] { return cli_hub->ready() >= 1 && floor_hub->ready() >= 1; }))
    fail("the fake CLIs did not start");
  auto cli_writer = cli_hub->take_ready().front();
  auto floor_writer = floor_hub->take_ready().front();
  std::vector<std::int64_t> floor_ns, desk_ns, scratch;
  auto block = [&](const std::shared_ptr<bench::TriggerPeer>& writer, std::vector<std::int64_t>& into,
                   std::size_t n) {
    if (n == 0) return;
    latency.samples = &into;
    latency.wanted = into.size() + n;
    latency.writer = writer;
    writer->send("line");
    if (!h.run_until([&] { return into.size() >= latency.wanted; })) fail("a line did not reach the page");
    latency.samples = nullptr;
  };
  block(floor_writer, scratch, kWarmUp);
  block(cli_writer, scratch, kWarmUp);
  for (std::size_t b = 0; b < kBlocks; ++b) {
    const std::size_t n = samples / kBlocks + (b < samples % kBlocks ? 1 : 0);
    block(floor_writer, floor_ns, n);
    block(cli_writer, desk_ns, n);
  }
  cli_writer->send("end");
  must(h.eval("return await closeSessions(" + open_one + ");"), "close the session");

  // Throughput.
  auto product_flood = [&](std::size_t sessions) {
    // Counting starts before the sessions exist: their first events count too.
    must(h.eval("flood(" + std::to_string(sessions) + "); return true;"), "page");
    auto ids = must(h.eval("return await openSessions(" + std::to_string(sessions) + ");"), "open sessions");
    if (!h.run_until([&] { return cli_hub->ready() >= sessions; })) fail("the fake CLIs did not start");
    auto writers = cli_hub->take_ready();
    if (writers.size() != sessions) fail("more fake CLIs ready than sessions opened");
    flood.done_at = 0;
    const std::int64_t start = monotonic_ns();
    for (auto& w : writers) w->send("flood " + std::to_string(lines));
    if (!h.run_until([&] { return flood.done_at != 0; }, std::chrono::minutes(5))) fail("the flood did not end");
    FloodResult r{static_cast<double>(sessions * lines) * 1e9 / static_cast<double>(flood.done_at - start),
                  flood.report};
    check_report(r, sessions, lines, "tavrix-desktop");
    must(h.eval("return await closeSessions(" + ids + ");"), "close sessions");
    return r;
  };
  auto webview_flood = [&](std::size_t sessions) {
    const std::vector<std::string> payloads = flood_payloads(sessions, lines);
    must(h.eval("flood(" + std::to_string(sessions) + "); return true;"), "page");
    flood.done_at = 0;
    const std::int64_t start = monotonic_ns();
    std::thread emitter([&] {
      for (const auto& p : payloads) h.app().emit(std::string(host::kEventName), p);
    });
    const bool done = h.run_until([&] { return flood.done_at != 0; }, std::chrono::minutes(5));
    emitter.join();
    if (!done) fail("the webview's flood did not end");
    FloodResult r{static_cast<double>(sessions * lines) * 1e9 / static_cast<double>(flood.done_at - start),
                  flood.report};
    check_report(r, sessions, lines, "webview");
    return r;
  };
  // One unmeasured round first (the page's code and the webview's buffers
  // warm up), then rounds in which the side that goes first alternates.
  std::vector<double> web_one, desk_one, web_many, desk_many;
  for (std::size_t r = 0; r <= rounds; ++r) {
    const bool keep = r > 0;
    for (std::size_t sessions : {std::size_t{1}, many}) {
      auto& web = sessions == 1 ? web_one : web_many;
      auto& desk = sessions == 1 ? desk_one : desk_many;
      if (r % 2) {
        const double w = webview_flood(sessions).rate;
        const double d = product_flood(sessions).rate;
        if (keep) web.push_back(w), desk.push_back(d);
      } else {
        const double d = product_flood(sessions).rate;
        const double w = webview_flood(sessions).rate;
        if (keep) web.push_back(w), desk.push_back(d);
      }
    }
  }

  const double f50 = percentile(floor_ns, 0.50), f99 = percentile(floor_ns, 0.99);
  const double d50 = percentile(desk_ns, 0.50), d99 = percentile(desk_ns, 0.99);
  std::printf("%s (at the end of the run)\n", bench::machine_line().c_str());
  std::printf("page clock: performance.now() steps by %s us here (not used: both ends are timed natively)\n",
              clock_step.c_str());
  std::printf("CLI line -> \"cli://event\" in the page -> the page's answer; %zu samples each after %zu warm-up,\n"
              "  in %zu alternating blocks:\n",
              floor_ns.size(), kWarmUp, kBlocks);
  std::printf("  floor (payload through one pipe hop, emitted by the webview alone): p50 %8.1f us  p99 %8.1f us\n",
              f50, f99);
  std::printf("  tavrix-desktop (fake Claude -> reader, parser, driver, pump -> page): p50 %8.1f us  p99 %8.1f us\n",
              d50, d99);
  std::printf("  ratio p50 %.2f (goal <= 2.00), p99 %.2f\n", d50 / f50, d99 / f99);
  std::printf("throughput, %zu text deltas per session, median (range) of %zu rounds after an unmeasured one,\n"
              "  none lost, seq without gaps:\n",
              lines, rounds);
  std::printf("  1 session:   webview alone %s events/s, tavrix-desktop %s events/s, ratio %.2f\n",
              spread(web_one).c_str(), spread(desk_one).c_str(), median(desk_one) / median(web_one));
  std::printf("  %zu sessions: webview alone %s events/s, tavrix-desktop %s events/s, ratio %.2f\n", many,
              spread(web_many).c_str(), spread(desk_many).c_str(), median(desk_many) / median(web_many));
  if (latency.unreadable) std::printf("  (%zu answers without a stamp)\n", latency.unreadable);
  std::fflush(stdout);

  ::kill(floor_line.pid, SIGTERM);
  ::waitpid(floor_line.pid, nullptr, 0);
  floor_line.reader.join();
  // Session drivers may still be tearing down: end as the program does.
  std::fflush(nullptr);
  _exit(0);
}
