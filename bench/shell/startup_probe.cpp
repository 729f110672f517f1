// tavrix-desktop's own start-up, observed: at the start page's first load
// event it prints the wall-clock time (ns) and its own resident memory, then
// quits through the normal exit path.

#include <time.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "rss.hpp"

#include "tavrix/shell/desktop.hpp"

namespace {

}  // namespace

int main() {
  auto env = tavrix::shell::system_env();
  env.on_page_loaded = [](tavrix::webview::App& app, std::string_view uri) {
    static bool reported = false;
    if (reported || uri.rfind("tavrix://", 0) != 0) return;
    reported = true;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::printf("loaded_ns %lld\nrss_kib %ld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
                rss_kib());
    std::fflush(stdout);
    app.quit();
  };
  return tavrix::shell::desktop_main(std::move(env));
}
