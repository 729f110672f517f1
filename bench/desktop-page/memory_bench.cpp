// The desktop program's own resident memory (VmRSS of this process: the
// shell, router, desktop host and the UI process of WebKitGTK; WebKit's web
// and network processes and the CLI children are other processes and not
// counted) idle, and its growth per open idle session: sessions opened from
// the page, measured after the opening and again after one short turn each
// (one tool call through the real tavrix-mcp), the CLI staying alive idle as
// Claude does between turns. A second batch gives the cost of one more
// session once the first ones exist. Usage: desktop_page_memory_bench [sessions]

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tavrix/common/random.hpp"

#include "page_harness.hpp"
#include "tools_page.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrix;

struct Sample {
  long rss_kib = -1;
  long anon_kib = -1;
  long threads = -1;
  long children = 0;  // direct child processes (the CLIs)
};

long status_field(const std::string& text, const char* name) {
  const auto at = text.find(std::string("\n") + name + ":");
  return at == std::string::npos ? -1 : std::atol(text.c_str() + at + std::string(name).size() + 2);
}

long child_count() {
  long n = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* t = ::readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/children");
    for (long pid; in >> pid;) ++n;
  }
  ::closedir(tasks);
  return n;
}

// After a second of the UI loop, so that work posted by the last step is done.
Sample sample(bench::PageHarness& h) {
  h.run_until([] { return false; }, std::chrono::milliseconds(1000));
  std::ifstream in("/proc/self/status");
  const std::string text = "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  return {status_field(text, "VmRSS"), status_field(text, "RssAnon"), status_field(text, "Threads"), child_count()};
}

void row(const char* what, const Sample& s, const Sample& base, int sessions) {
  std::printf("%-44s %9.1f %9.1f %7ld %8ld", what, s.rss_kib / 1024.0, s.anon_kib / 1024.0, s.threads, s.children);
  if (sessions > 0)
    std::printf(" %12.0f", static_cast<double>(s.rss_kib - base.rss_kib) / sessions);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10;
  if (n < 1) {
    std::fprintf(stderr, "usage: desktop_page_memory_bench [sessions >= 1]\n");
    return 2;
  }
  const fs::path folder = fs::temp_directory_path() / ("tavrix-memory-bench-" + random::secure_hex(6).value());
  fs::create_directories(folder);
  if (auto ok = bench::install_tools_cli(folder, 1, folder / "times"); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  auto harness = bench::PageHarness::start({});
  if (!harness) {
    std::fprintf(stderr, "%s\n", harness.error().c_str());
    return 1;
  }
  auto& h = **harness;
  const std::string machine = bench::machine_line();
  auto step = [&](const std::string& body) {
    auto r = h.eval(body, std::chrono::minutes(5));
    if (!r) {
      std::fprintf(stderr, "page: %s\n", r.error().c_str());
      std::exit(1);
    }
  };
  const std::string count = std::to_string(n);
  step(std::string(bench::kChatHelpers));
  const Sample idle = sample(h);
  step("window.ids = []; for (var i = 0; i < " + count + "; ++i) ids.push(await bench.open()); return ids.length;");
  const Sample opened = sample(h);
  step("await Promise.all(ids.map(function (id) { return bench.turn(id); })); return true;");
  const Sample turned = sample(h);
  step("var more = []; for (var i = 0; i < " + count + "; ++i) more.push(await bench.open());\n"
       "await Promise.all(more.map(function (id) { return bench.turn(id); })); ids = ids.concat(more); return true;");
  const Sample doubled = sample(h);
  step("for (var id of ids) await window.__TAVRIX__.invoke('cli_session_close', {sessionId: id}); return true;");
  const Sample closed = sample(h);

  std::printf("%s\n", machine.c_str());
  std::printf("own resident memory (VmRSS of this process; WebKit's web and network processes and the CLIs\n"
              "not counted); children: WebKit's two and one CLI per session that has had a turn\n");
  std::printf("%-44s %9s %9s %7s %8s %12s\n", "", "RSS MiB", "anon MiB", "threads", "children", "KiB/session");
  row("idle, page loaded", idle, idle, 0);
  row((count + " sessions opened").c_str(), opened, idle, n);
  row((count + " sessions, idle after one turn each").c_str(), turned, idle, n);
  row((std::to_string(2 * n) + " sessions, idle after one turn each").c_str(), doubled, idle, 2 * n);
  row((" of which the second " + count).c_str(), doubled, turned, n);
  row("all closed", closed, idle, 0);

  std::error_code ec;
  fs::remove_all(folder, ec);
  std::fflush(nullptr);
  std::_Exit(0);
}
