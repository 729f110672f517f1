// Stands in for a Claude Code chat process in the event benchmarks, and
// writes only what the bench orders, so each line's way to the page can be
// timed. Each user line on standard input starts a turn: the recorded
// turn's init line, then "ready" to the bench over its trigger socket
// ($BENCH_EVENTS_TRIGGER), then the bench's orders, one line each:
//   line      one text delta whose text is "t" and the CLOCK_MONOTONIC
//             nanoseconds just before its write
//   flood N   N text deltas as fast as the pipe takes them, then the result
//   end       the turn's result line
// Every line is in the recorded stream-json shapes ($BENCH_EVENTS_RECORDING,
// a .jsonl of the real CLI with partial messages), so the real parser runs.
//
// `--floor SOCKET` is the other side of the comparison: no CLI and no
// parser, it writes for each "line" order the finished "cli://event"
// payload (the host's own envelope text of the same delta) to standard
// output, for the bench to emit through the webview layer alone.

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/common/uuid.hpp"
#include "tavrix/host/envelope.hpp"

namespace {

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "events-cli: %s\n", why.c_str());
  std::exit(2);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int connect_trigger(const char* path) {
  if (path == nullptr || *path == '\0') fail("no trigger socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) fail("trigger socket path too long");
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    fail(std::string("cannot reach the bench: ") + std::strerror(errno));
  return fd;
}

// Orders from the bench, one line each; nothing when it has gone.
class Orders {
 public:
  explicit Orders(int fd) : fd_(fd) {}
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void ready() {
    if (!write_all(fd_, "ready\n")) std::exit(0);
  }

 private:
  int fd_;
  std::string buf_;
};

// The three recorded lines a turn is made of; a delta is its recorded line
// with another text.
struct Recording {
  std::string init;
  std::string delta_head, delta_tail;  // around the delta's text
  std::string result;

  std::string delta(std::string_view text) const {
    std::string line = delta_head;
    line += text;
    line += delta_tail;
    line += '\n';
    return line;
  }
};

Recording read_recording(const char* path) {
  if (path == nullptr) fail("no recording given");
  std::ifstream in(path);
  if (!in) fail(std::string("cannot read ") + path);
  Recording r;
  constexpr std::string_view kText = R"("type":"text_delta","text":")";
  for (std::string line; std::getline(in, line);) {
    if (r.init.empty() && line.find(R"("subtype":"init")") != std::string::npos) r.init = line + '\n';
    if (r.result.empty() && line.find(R"("type":"result")") != std::string::npos) r.result = line + '\n';
    if (const auto at = line.find(kText); r.delta_head.empty() && at != std::string::npos) {
      const auto start = at + kText.size();
      const auto end = line.find('"', start);  // the recorded texts hold no escapes
      if (end == std::string::npos) continue;
      r.delta_head = line.substr(0, start);
      r.delta_tail = line.substr(end);
    }
  }
  if (r.init.empty() || r.result.empty() || r.delta_head.empty()) fail(std::string("not a partial-messages turn: ") + path);
  return r;
}

constexpr std::string_view kFloodText = "All done: the tool answered, and here is some more text.";

void run_turn(const Recording& rec, Orders& orders) {
  if (!write_all(1, rec.init)) std::exit(0);
  orders.ready();
  for (;;) {
    auto order = orders.next();
    if (!order) std::exit(0);
    if (*order == "line") {
      const std::string line = rec.delta("t" + std::to_string(monotonic_ns()));
      if (!write_all(1, line)) std::exit(0);
    } else if (order->rfind("flood ", 0) == 0) {
      const long count = std::stol(order->substr(6));
      const std::string one = rec.delta(kFloodText);
      std::string batch;
      batch.reserve(64 * 1024 + one.size());
      for (long i = 0; i < count; ++i) {
        batch += one;
        if (batch.size() >= 64 * 1024) {
          if (!write_all(1, batch)) std::exit(0);
          batch.clear();
        }
      }
      batch += rec.result;
      if (!write_all(1, batch)) std::exit(0);
      return;
    } else if (*order == "end") {
      if (!write_all(1, rec.result)) std::exit(0);
      return;
    }
  }
}

int chat() {
  const Recording rec = read_recording(std::getenv("BENCH_EVENTS_RECORDING"));
  Orders orders(connect_trigger(std::getenv("BENCH_EVENTS_TRIGGER")));
  for (std::string line; std::getline(std::cin, line);) {
    if (line.rfind(R"({"type":"user")", 0) == 0) run_turn(rec, orders);
  }
  return 0;  // standard input closed: the session has ended
}

int floor(const char* socket) {
  using namespace tavrix;
  Orders orders(connect_trigger(socket));
  host::EventEnvelope e{new_uuid_v4(), new_uuid_v4(), 0,
                        host::provider_event::Bridge{bridge::event::Text{"", bridge::TextKind::Delta}}};
  auto& text = std::get<bridge::event::Text>(std::get<host::provider_event::Bridge>(e.event).event).text;
  orders.ready();
  while (auto order = orders.next()) {
    if (*order != "line") continue;
    ++e.seq;
    text = "t" + std::to_string(monotonic_ns());
    std::string line = host::envelope_json(e);
    line += '\n';
    if (!write_all(1, line)) return 0;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--floor") return floor(argv[2]);
  return chat();
}
