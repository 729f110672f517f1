/*
 * Brings up a webview app, command router and runtime inside the bench's own process, on a blank
 * page held in memory. The calls build on each other: start() creates the app, then the router
 * that needs it, runs the shell's set-up, and polls through eval() until the page answers. eval()
 * and run_until() both drive the app's UI loop, so progress in the page depends on the caller
 * being inside one of them. The fake command-line program reaches child processes through
 * environment variables, so it is installed before the harness starts.
 */
#include "page_harness.hpp"

#include <brotli/encode.h>
#include <sched.h>
#include <time.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "tavrix/shell/asset_table.hpp"

namespace fs = std::filesystem;

namespace tavrix::bench {
namespace {

// Nothing of its own runs in the bench page: whatever the page does on an
// event is the bench's script, the same for every side of a comparison.
constexpr std::string_view kBlankPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tavrix bench</title></head><body></body></html>";

// `size` goes in as the capacity of `out` and comes back as the number of bytes written, so the
// final resize cuts off the unused tail.
std::string brotli(std::string_view in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                        reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// The bench page's table; its bytes live as long as the program.
shell::AssetTable blank_page_table() {
  static const std::string compressed = brotli(kBlankPage);
  // The entry holds a bare pointer into `compressed` and carries both lengths, packed and
  // unpacked. Both objects are static, so the table returned by value keeps pointing at live
  // bytes.
  static const shell::Asset assets[] = {{"/index.html", reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                         compressed.size(), kBlankPage.size()}};
  return shell::AssetTable{assets, {}, {}};
}

}  // namespace

std::int64_t monotonic_ns() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The cast comes before the multiplication so that the product is computed in 64 bits: 2 s and 5
  // ns give 2000000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Result<std::unique_ptr<PageHarness>, std::string> PageHarness::start(
    std::unordered_map<std::string, NativeCommand> commands) {
  std::unique_ptr<PageHarness> h(new PageHarness());
  h->commands_ = std::move(commands);
  h->env_ = shell::system_env();
  // Replaces the system's opener, so a request to open a link gets an error instead of launching a
  // browser during a measurement.
  h->env_.opener = [](const std::string&) -> Result<void, std::string> { return err(std::string("no browser here")); };

  const shell::AppContext context = shell::build_app_context(blank_page_table());
  webview::AppOptions options;
  options.scheme = std::string(shell::kAssetScheme);
  options.host = std::string(shell::kAssetHost);
  options.assets = shell::asset_handler(context);
  // The handlers below keep this raw pointer. It stays good when `h` is returned, because moving
  // the unique_ptr leaves the object where it is.
  PageHarness* self = h.get();
  options.commands = [self](webview::Call& call) {
    // The bench's own names are looked up first, so one that equals a router command hides it.
    if (auto it = self->commands_.find(call.command); it != self->commands_.end()) {
      it->second(call);
      return true;
    }
    // The router is emplaced only after the app exists; a call arriving before that is reported as
    // not handled.
    return self->router_ && self->router_->route_command(call);
  };
  auto app = webview::App::create(std::move(options));
  if (!app) return err("the webview did not start: " + app.error());
  h->app_ = std::move(app).value();
  h->router_.emplace(shell::command_bodies(*h->app_, h->runtime_, h->env_),
                     [self](rt::Task<void> task) { self->runtime_.spawn(std::move(task)); });
  if (auto set_up = shell::setup_app(*h->app_, h->runtime_, h->env_); !set_up)
    return err("the start-up hook failed: " + set_up.error());
  // The limit is tested only after a failed try, so the wait can overrun it by about one try: up
  // to 2 s of eval.
  const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
  for (;;) {
    // The protocol is tested too because a webview's initial empty document can also be
    // "complete". A failed or late answer is not fatal here; it just leads to another try.
    auto loaded = h->eval("return location.protocol === 'tavrix:' && document.readyState === 'complete';",
                          std::chrono::milliseconds(2000));
    if (loaded && *loaded == "true") break;
    if (std::chrono::steady_clock::now() > deadline) return err(std::string("the page did not load"));
    h->run_until([] { return false; }, std::chrono::milliseconds(20));
  }
  return h;
}

// Members are destroyed in reverse order of declaration: the app goes first, then the router and
// commands its handler reaches through `self`, and the runtime last.
PageHarness::~PageHarness() = default;

Result<std::string, std::string> PageHarness::eval(const std::string& body, std::chrono::milliseconds limit) {
  // Shared with the callback, so an answer that comes after the time limit still writes to live
  // memory. The outer optional tells "no answer yet" from an answer that is itself an error.
  auto out = std::make_shared<std::optional<Result<std::string, std::string>>>();
  app_->evaluate(body, [out](Result<std::string, std::string> r) { out->emplace(std::move(r)); });
  if (!app_->run_until([&] { return out->has_value(); }, limit)) return err(std::string("no answer in time"));
  return std::move(**out);
}

bool PageHarness::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return app_->run_until(done, limit);
}

fs::path test_data_dir() { return fs::path(TAVRIX_TEST_DATA); }

// Changes this process's environment, and only once every file is in place. PATH is replaced, not
// extended: `dir`, then /usr/bin and /bin.
Result<void, std::string> install_fake_claude(const fs::path& dir, const fs::path& chat) {
  std::error_code ec;
  fs::create_directories(dir / "probe", ec);
  if (ec) return err("cannot make " + (dir / "probe").string() + ": " + ec.message());
  // fake-cli picks its recordings by the name it runs under.
  fs::remove(dir / "probe" / "claude", ec);
  // create_symlink fails if the name exists, hence the removal just before it, which lets the same
  // `dir` be used again.
  fs::create_symlink(TAVRIX_FAKE_CLI, dir / "probe" / "claude", ec);
  if (ec) return err("cannot link the fake probe: " + ec.message());
  {
    // The block closes the script before it can be run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream w(dir / "claude");
    // "$*" joins the arguments with spaces, so the three words auth, status and --json match one
    // pattern. exec replaces the shell, leaving the caller's pipes and process id with the real
    // program.
    w << "#!/bin/sh\n"
         "case \"$*\" in\n"
         "  --version|--help|'auth status --json') exec \"" << (dir / "probe" / "claude").string() << "\" \"$@\" ;;\n"
         "esac\n"
         "exec \"" << chat.string() << "\" \"$@\"\n";
    if (!w) return err("cannot write " + (dir / "claude").string());
  }
  fs::permissions(dir / "claude", fs::perms::owner_all, ec);
  if (ec) return err("cannot make the fake claude executable: " + ec.message());
  ::setenv("PATH", (dir.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("FAKE_CLI_FIXTURES", (test_data_dir() / "real-cli").c_str(), 1);
  ::setenv("FAKE_CLI_STATUS", "claude-auth-status-json-fake-oauth-env", 1);
  return {};
}

std::string machine_line() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the CPUs this thread may run on, which under taskset or a cpuset is fewer than the
  // machine has; 0 means the query failed.
  const int cores = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  std::ifstream load("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  load >> one >> five >> fifteen;
  std::ostringstream out;
  out << "nproc " << cores << "; load average " << one << ", " << five << ", " << fifteen;
  return out.str();
}

}  // namespace tavrix::bench
