// The shell in the real WebKitGTK: the start page from the embedded asset
// table with the start-up hook, the content security policy as the webview
// enforces it, and the page-load script's links and window.open.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "support/gui_env.hpp"
#include "tavrix/host/relay.hpp"
#include "tavrix/shell/cli_state.hpp"
#include "tavrix/shell/csp.hpp"
#include "tavrix/shell/desktop.hpp"
#include "tavrix/shell/page_script.hpp"

namespace fs = std::filesystem;

namespace tavrix::shell {
namespace {

using tavrix::testing::eval;
using tavrix::testing::kGuiLimit;
using tavrix::testing::wait_for_page;

std::string csp_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string brotli(std::string_view in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const std::uint8_t*>(in.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

struct Shell {
  std::vector<std::string> opened;           // what reached the system browser
  std::vector<std::pair<std::string, bool>> navigations;  // the guard's decisions
  fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "ai.tavrix.desktop";
  rt::Runtime runtime;
  ShellEnv env;
  std::optional<Router> router;
  std::unique_ptr<webview::App> app;

  explicit Shell(std::optional<AppContext> context = std::nullopt) {
    env.opener = [this](const std::string& url) -> Result<void, std::string> {
      opened.push_back(url);
      return {};
    };
    env.app_data_dir = [this]() -> Result<fs::path, std::string> { return data; };
    webview::AppOptions o;
    o.assets = asset_handler(context ? *context : build_app_context(embedded_assets()));
    o.commands = [this](webview::Call& c) { return router && router->route_command(c); };
    auto created = webview::App::create(std::move(o));
    EXPECT_TRUE(created) << created.error();
    if (!created) return;
    app = std::move(created).value();
    router.emplace(command_bodies(*app, runtime, env), [this](rt::Task<void> t) { runtime.spawn(std::move(t)); });
  }

  // The main window as setup_app makes it, with the guard's decisions
  // recorded and `before` run ahead of the page-load script.
  void open_window(const std::string& before = "") {
    auto w = main_window_options(*app, env);
    auto guard = w.navigation;
    w.navigation = [this, guard](std::string_view uri) {
      bool allowed = guard(uri);
      navigations.emplace_back(std::string(uri), allowed);
      return allowed;
    };
    w.init_script = before + w.init_script;
    ASSERT_TRUE(app->create_window(std::move(w)));
    ASSERT_TRUE(wait_for_page(*app, "location.protocol === 'tavrix:' && document.readyState === 'complete'"));
  }
};

TEST(ShellGui, StartPageComesFromTheAssetTableAfterTheStartupHook) {
  Shell s;
  ASSERT_TRUE(s.app);
  const fs::path cli = s.data / "cli";
  for (const char* p : {"claude/run/old/secret", "codex/work/s-old/file", "claude/keep"}) {
    fs::create_directories((cli / p).parent_path());
    std::ofstream(cli / p) << "x";
  }
  ASSERT_TRUE(setup_app(*s.app, s.runtime, s.env));
  ASSERT_TRUE(wait_for_page(*s.app, "location.protocol === 'tavrix:' && document.readyState === 'complete'"));

  EXPECT_EQ(*eval(*s.app, "return location.href;"), "\"tavrix://localhost/index.html\"");
  EXPECT_EQ(*eval(*s.app, "return document.title;"), "\"Tavrix\"");
  // Its listed inline script ran, and so did its script file.
  EXPECT_EQ(*eval(*s.app, "return !!(window.__tavrixBundle && window.__tavrixBundle.builtIn);"), "true");
  EXPECT_EQ(*eval(*s.app, "return document.documentElement.dataset.ready;"), "\"yes\"");
  EXPECT_EQ(*eval(*s.app, "return window.__tavrixDesktopInit === true;"), "true");
  auto served = eval(*s.app, "var r = await fetch('/app.js'); return [r.status, r.headers.get('content-type')];");
  EXPECT_EQ(*served, R"([200,"text/javascript"])");

  auto* state = s.app->state<StartupState>();
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->cleared_session_dirs);
  EXPECT_FALSE(fs::exists(cli / "claude/run"));
  EXPECT_FALSE(fs::exists(cli / "codex/work"));
  EXPECT_TRUE(fs::exists(cli / "claude/keep"));
  EXPECT_EQ(state->mcp_shim.filename(), "tavrix-mcp");
  EXPECT_TRUE(state->instance_lock);

  // open_external through the router, as the page calls it.
  auto r = eval(*s.app, R"(return (await Promise.allSettled([
      window.__TAVRIX__.invoke('open_external', {url: 'HTTPS://Accounts.Example.COM/auth?x=1'}),
      window.__TAVRIX__.invoke('open_external', {url: 'http://example.com/'}),
      window.__TAVRIX__.invoke('open_external', {url: 'no url'}),
      window.__TAVRIX__.invoke('open_external', {}),
      window.__TAVRIX__.invoke('cli_send', {})
    ])).map(function (s) { return s.status === 'fulfilled' ? s.value : s.reason; });)");
  ASSERT_TRUE(r) << r.error();
  auto v = json::read_strict(*r);
  ASSERT_TRUE(v && v->is_array() && v->as_array().size() == 5) << *r;
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].is_null());
  EXPECT_EQ(a[1], "only_https");
  EXPECT_EQ(a[2], "invalid_url");
  EXPECT_TRUE(a[3].is_string());
  EXPECT_TRUE(a[4].is_string() && std::string_view(a[4].as_string()).find("sessionId") != std::string_view::npos) << *r;
  EXPECT_EQ(s.opened, std::vector<std::string>{"https://accounts.example.com/auth?x=1"});
}

TEST(ShellGui, ASecondInstanceLeavesTheLiveSessionFoldersAlone) {
  Shell s;
  ASSERT_TRUE(s.app);
  const fs::path live = s.data / "cli" / "claude" / "run" / "live-session" / "secret";
  fs::create_directories(live.parent_path());
  std::ofstream(live) << "x";
  auto first = InstanceLock::try_acquire(s.data / kInstanceLockFile);  // the running instance
  ASSERT_TRUE(first);
  ASSERT_TRUE(setup_app(*s.app, s.runtime, s.env));
  auto* state = s.app->state<StartupState>();
  ASSERT_NE(state, nullptr);
  EXPECT_FALSE(state->cleared_session_dirs);
  EXPECT_FALSE(state->instance_lock);
  EXPECT_TRUE(fs::exists(live));
  ASSERT_TRUE(wait_for_page(*s.app, "location.protocol === 'tavrix:' && document.readyState === 'complete'"));
}

TEST(ShellGui, TheProgramEndsCleanlyOnTerminationSignals) {
  const std::string exe = std::string(TAVRIX_BINARY_DIR) + "/apps/desktop/shell/tavrix-desktop";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    const fs::path data = fs::path(std::getenv("XDG_DATA_HOME")) / "ai.tavrix.desktop";
    fs::remove_all(data);
    pid_t pid = -1;
    const char* argv[] = {exe.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // The start-up hook has run once the instance lock is held.
    const auto deadline = std::chrono::steady_clock::now() + kGuiLimit;
    bool held = false;
    while (!held && std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(data / kInstanceLockFile)) held = !InstanceLock::try_acquire(data / kInstanceLockFile);
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(held) << "signal " << sig;
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig << ": status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "signal " << sig;
    EXPECT_TRUE(InstanceLock::try_acquire(data / kInstanceLockFile)) << "released at exit";
  }
}

TEST(ShellGui, TheWebviewEnforcesThePolicy) {
  const std::string listed = "window.listedRan = true;";
  // Listed under the hash of its text with LF: what the packer computes for
  // a page written with CR LF.
  const std::string crlf = "window.crlfRan = 1;\r\nwindow.crlfRan += 1;\r\n";
  const std::string crlf_as_parsed = "window.crlfRan = 1;\nwindow.crlfRan += 1;\n";
  const std::string page = "<!doctype html><html><head><title>csp</title><script>" + listed + "</script><script>" +
                           crlf + "</script><script>window.unlistedRan = true;</script>"
                           "<style>#s { color: rgb(1, 2, 3); }</style></head>"
                           "<body><p id=\"s\">styled</p><p id=\"a\" style=\"color: rgb(4, 5, 6)\">attr</p>"
                           "<script src=\"file.js\"></script></body></html>";
  const std::string file = "window.fileRan = true;";
  const std::string spaced = "a file whose name the request encodes";
  static std::string page_br, file_br, spaced_br;
  page_br = brotli(page);
  file_br = brotli(file);
  spaced_br = brotli(spaced);
  static std::vector<Asset> assets;
  assets = {{"/data file.txt", reinterpret_cast<const std::uint8_t*>(spaced_br.data()), spaced_br.size(),
             spaced.size()},
            {"/file.js", reinterpret_cast<const std::uint8_t*>(file_br.data()), file_br.size(), file.size()},
            {"/index.html", reinterpret_cast<const std::uint8_t*>(page_br.data()), page_br.size(), page.size()}};
  static std::string file_hash, listed_hash, crlf_hash;
  file_hash = csp_hash(file);
  listed_hash = csp_hash(listed);
  crlf_hash = csp_hash(crlf_as_parsed);
  static std::string_view script_hashes[1], inline_hashes[2];
  script_hashes[0] = file_hash;
  inline_hashes[0] = listed_hash;
  inline_hashes[1] = crlf_hash;
  static PageInlineHashes pages[] = {{"/index.html", inline_hashes}};
  AppContext context = build_app_context(AssetTable{assets, script_hashes, pages});

  Shell s(context);
  ASSERT_TRUE(s.app);
  ASSERT_NO_FATAL_FAILURE(s.open_window(
      "window.violations = []; document.addEventListener('securitypolicyviolation', function (e) {"
      " window.violations.push(e.effectiveDirective); });"));
  EXPECT_EQ(*eval(*s.app, "return window.listedRan === true;"), "true");
  EXPECT_EQ(*eval(*s.app, "return window.crlfRan;"), "2");
  EXPECT_EQ(*eval(*s.app, "return window.unlistedRan === undefined;"), "true");
  EXPECT_EQ(*eval(*s.app, "return window.fileRan === true;"), "true") << *eval(*s.app, "return window.violations;");
  EXPECT_EQ(*eval(*s.app, "return getComputedStyle(document.getElementById('s')).color;"), "\"rgb(1, 2, 3)\"");
  EXPECT_EQ(*eval(*s.app, "return getComputedStyle(document.getElementById('a')).color;"), "\"rgb(4, 5, 6)\"");
  EXPECT_EQ(*eval(*s.app, "var r = await fetch('data file.txt'); return [r.status, await r.text()];"),
            "[200,\"" + spaced + "\"]");
  // A connection to an unlisted https origin is refused before any request.
  auto fetched = eval(*s.app,
                      "try { await fetch('https://unlisted.invalid/x'); return 'fetched'; }"
                      " catch (e) { return 'refused'; }");
  EXPECT_EQ(*fetched, "\"refused\"");
  ASSERT_TRUE(wait_for_page(*s.app, "window.violations.indexOf('connect-src') >= 0"));
  EXPECT_EQ(*eval(*s.app, "return window.violations.indexOf('script-src-elem') >= 0 ||"
                          " window.violations.indexOf('script-src') >= 0;"),
            "true");
}

// window.open is replaced by a recorder before the page-load script saves
// it, so a call that reaches the native function is visible.
const char* kNativeOpenRecorder =
    "window.nativeOpens = []; window.open = function (u) { window.nativeOpens.push(arguments.length ? String(u) : "
    "'(none)'); return 'native'; };";

TEST(ShellGui, PageLoadScriptSendsExternalHttpsToTheBrowser) {
  Shell s;
  ASSERT_TRUE(s.app);
  ASSERT_NO_FATAL_FAILURE(s.open_window(kNativeOpenRecorder));
  ASSERT_TRUE(eval(*s.app, R"(
    window.clickLink = function (href, target) {
      var a = document.createElement('a');
      a.href = href;
      if (target) a.target = target;
      var span = document.createElement('span');  // the click starts on a child of the link
      span.textContent = 'link';
      a.appendChild(span);
      document.body.appendChild(a);
      span.click();
      a.remove();
    };
    return true;)"));

  // target=_blank to another https origin: opened, the page stays.
  ASSERT_TRUE(eval(*s.app, "clickLink('https://example.com/blank', '_blank'); return true;"));
  ASSERT_TRUE(s.app->run_until([&] { return s.opened.size() == 1; }, kGuiLimit));
  EXPECT_EQ(s.opened[0], "https://example.com/blank");

  // Without a target: the webview starts to navigate and the guard refuses
  // and opens it.
  s.navigations.clear();
  ASSERT_TRUE(eval(*s.app, "clickLink('https://example.com/same-tab'); return true;"));
  ASSERT_TRUE(s.app->run_until([&] { return s.opened.size() == 2; }, kGuiLimit));
  EXPECT_EQ(s.opened[1], "https://example.com/same-tab");
  ASSERT_FALSE(s.navigations.empty());
  EXPECT_EQ(s.navigations.back(), (std::pair<std::string, bool>{"https://example.com/same-tab", false}));

  // An http link to another host: refused, nothing opened.
  s.navigations.clear();
  ASSERT_TRUE(eval(*s.app, "clickLink('http://example.com/plain'); return true;"));
  ASSERT_TRUE(s.app->run_until([&] { return !s.navigations.empty(); }, kGuiLimit));
  EXPECT_EQ(s.navigations.back(), (std::pair<std::string, bool>{"http://example.com/plain", false}));

  // A relative link with target=_blank is same-origin: never external.
  ASSERT_TRUE(eval(*s.app, "clickLink('sub/page.html', '_blank'); return true;"));

  // window.open: external https opens and gives null; the rest reach the
  // native window.open with their arguments.
  auto r = eval(*s.app, R"(return [
      window.open('https://example.com/popup'),
      window.open('/index.html', 'x'),
      window.open(),
      window.open(''),
      window.open('http://example.com/'),
      window.nativeOpens];)");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"J([null,"native","native","native","native",["/index.html","(none)","","http://example.com/"]])J");

  // The page-load script injected again does nothing more.
  ASSERT_TRUE(eval(*s.app, std::string(kPageLoadScript) + "; return true;"));
  ASSERT_TRUE(eval(*s.app, "clickLink('https://example.com/again', '_blank'); window.open('https://example.com/w2');"
                           " return true;"));
  ASSERT_TRUE(s.app->run_until([&] { return s.opened.size() >= 5; }, kGuiLimit));
  s.app->run_until([] { return false; }, std::chrono::milliseconds(200));  // a duplicate would show by now
  EXPECT_EQ(s.opened, (std::vector<std::string>{"https://example.com/blank", "https://example.com/same-tab",
                                                 "https://example.com/popup", "https://example.com/again",
                                                 "https://example.com/w2"}));
  EXPECT_EQ(*eval(*s.app, "return location.href;"), "\"tavrix://localhost/index.html\"");
}

// The CLI status and login through the router, with fake CLIs on PATH that
// replay the real CLIs' recorded outputs.
TEST(ShellGui, CliStatusAndLoginReachThePage) {
  const fs::path bin = fs::path(std::getenv("HOME")) / "fake-cli-bin";
  fs::create_directories(bin);
  for (const char* name : {"claude", "codex"}) {
    std::error_code ec;
    fs::create_symlink(TAVRIX_FAKE_CLI, bin / name, ec);
  }
  ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
  ::setenv("FAKE_CLI_FIXTURES", (std::string(TAVRIX_TEST_DATA) + "/real-cli").c_str(), 1);

  Shell s;
  ASSERT_TRUE(s.app);
  ASSERT_TRUE(setup_app(*s.app, s.runtime, s.env));
  ASSERT_TRUE(wait_for_page(*s.app, "location.protocol === 'tavrix:' && document.readyState === 'complete'"));

  auto status = eval(*s.app, "return await window.__TAVRIX__.invoke('cli_status', {ignored: 1});");
  ASSERT_TRUE(status) << status.error();
  // Compared as values: the page's JSON engine may list members in another order.
  EXPECT_EQ(*json::read_strict(*status), *json::read_strict(
            "{\"providers\":[{\"detail\":\"cli_logged_out\",\"loginUnconfirmed\":false,\"provider\":\"claude\","
            "\"state\":\"LoggedOut\",\"version\":\"2.1.352\"},{\"detail\":\"cli_logged_out\",\"loginUnconfirmed\":"
            "false,\"provider\":\"codex\",\"state\":\"LoggedOut\",\"version\":\"0.177.3\"}]}"))
      << *status;

  // The recorded Claude login prints its sign-in address and then waits: the
  // page hears the address, and the cancel answers {}.
  auto login = eval(*s.app, R"(
      var heard = new Promise(function (resolve) {
        window.__TAVRIX__.event.listen('cli://login', function (e) { resolve(e.payload || e); });
      });
      var started = await window.__TAVRIX__.invoke('cli_login_start', {provider: 'claude'});
      var event = await heard;
      var cancelled = await window.__TAVRIX__.invoke('cli_login_cancel', {loginId: started.loginId});
      var errors = (await Promise.allSettled([
        window.__TAVRIX__.invoke('cli_login_start', {provider: 'Claude'}),
        window.__TAVRIX__.invoke('cli_login_cancel', {loginId: 'not a uuid'})
      ])).map(function (s) { return s.reason; });
      return {same: event.loginId === started.loginId, kind: event.kind,
              https: typeof event.url === 'string' && event.url.indexOf('https://') === 0,
              cancelled: cancelled, errors: errors};)");
  ASSERT_TRUE(login) << login.error();
  auto v = json::read_strict(*login);
  ASSERT_TRUE(v && v->is_object()) << *login;
  const auto& o = v->as_object();
  EXPECT_EQ(o.at("same"), true) << *login;
  EXPECT_EQ(o.at("kind"), "url") << *login;
  EXPECT_EQ(o.at("https"), true) << *login;
  EXPECT_TRUE(o.at("cancelled").is_object() && o.at("cancelled").as_object().empty()) << *login;
  const auto& errors = o.at("errors").as_array();
  ASSERT_EQ(errors.size(), 2u);
  // A provider that names no CLI is a command error; a login id that is no
  // UUID is the framework's argument error, a plain string.
  ASSERT_TRUE(errors[0].is_object()) << *login;
  EXPECT_EQ(errors[0].as_object().at("code"), "invalid_arguments");
  EXPECT_TRUE(errors[1].is_string()) << *login;
}

rt::Task<void> relay_one(std::shared_ptr<host::ToolRelay> relay, std::string body,
                         std::shared_ptr<std::promise<host::ShimReply>> out) {
  out->set_value(co_await relay->call_tool(std::move(body)));
}

// A session's relay through the shell's sink and the built-in page: the
// page hears "cli://tool-call", runs its tool and answers with
// cli_tool_result; the relay has the answer, and the same answer again is a
// stale call.
TEST(ShellGui, ToolCallsReachThePageAndItsAnswersComeBack) {
  Shell s;
  ASSERT_TRUE(s.app);
  ASSERT_TRUE(setup_app(*s.app, s.runtime, s.env));
  ASSERT_TRUE(wait_for_page(*s.app, "document.documentElement.dataset.ready === 'yes'"));
  auto* state = s.app->state<CliState>();
  ASSERT_TRUE(state);
  std::shared_ptr<host::ToolCallSink> sink;
  {
    auto locked = state->desktop_host.try_lock();
    ASSERT_TRUE(locked);
    sink = (*locked)->tool_call_sink;
  }
  ASSERT_TRUE(sink);

  json::Array tools{json::Object{{"name", "add_numbers"}, {"description", "d"}, {"input_schema", json::Object{}}}};
  auto relay = host::create_relay(new_uuid_v4(), tools, sink);
  const Uuid turn = new_uuid_v4();
  relay->begin_turn(turn);

  auto listening = eval(*s.app, R"(
      window.__heard = new Promise(function (resolve) {
        window.__TAVRIX__.event.listen('cli://tool-call', function (e) { resolve(e.payload || e); });
      });
      return true;)");
  ASSERT_TRUE(listening) << listening.error();
  auto reply = std::make_shared<std::promise<host::ShimReply>>();
  auto answered = reply->get_future();
  s.runtime.spawn(relay_one(relay, R"({"call_id":"c1","name":"add_numbers","arguments":{"b":2,"a":1}})", reply));

  auto heard = eval(*s.app, "return await window.__heard;");
  ASSERT_TRUE(heard) << heard.error();
  auto call = json::read_strict(*heard);
  ASSERT_TRUE(call) << *heard;
  EXPECT_EQ(call->at("turnId"), turn.to_string().c_str());
  EXPECT_EQ(call->at("sessionId"), relay->session_id().to_string().c_str());
  EXPECT_EQ(call->at("callId"), "c1");
  EXPECT_EQ(json::write_sorted(call->at("arguments")), R"({"a":1,"b":2})");

  // The page's own answer reaches the relay.
  for (int i = 0; i < 250 && answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
    (void)eval(*s.app, "await new Promise(function (r) { setTimeout(r, 20); }); return 1;");
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto r = answered.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::write_sorted(r.body), R"({"call_id":"c1","is_error":false,"result":{"sum":3}})");
  EXPECT_EQ(state->pending_tool_calls->size(), 0u);

  auto late = eval(*s.app, "return await window.__TAVRIX__.invoke('cli_tool_result', {turnId: '" + turn.to_string() +
                               "', callId: 'c1', ok: true, result: 1}).catch(function (e) { return e; });");
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ(json::write_sorted(*json::read_strict(*late)), R"({"code":"stale_call","message":"no such pending tool call"})");
}

// One HTTP exchange with the sign-in listener on 127.0.0.1; the status code,
// or 0 when the exchange failed.
int post_to_listener(std::uint16_t port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.substr(9, 3).c_str());
}

// The desktop sign-in through the page: listen, a token posted to the
// listener reaches the waiting page (the wait runs on the blocking pool),
// and a wait after a cancel, after a time-out or for a session that is gone
// rejects with its plain text.
TEST(ShellGui, DesktopSignInReachesThePage) {
  Shell s;
  ASSERT_TRUE(s.app);
  ASSERT_TRUE(setup_app(*s.app, s.runtime, s.env));
  ASSERT_TRUE(wait_for_page(*s.app, "location.protocol === 'tavrix:' && document.readyState === 'complete'"));

  auto listened = eval(*s.app, R"(
      var l = await window.__TAVRIX__.invoke('desktop_oauth_listen', {state: 'S1'});
      window.signIn = window.__TAVRIX__.invoke('desktop_oauth_wait', {session: l.session, timeoutSecs: 60});
      return l;)");
  ASSERT_TRUE(listened) << listened.error();
  auto l = json::read_strict(*listened);
  ASSERT_TRUE(l && l->is_object() && l->as_object().at("port").is_int64()) << *listened;
  const auto port = static_cast<std::uint16_t>(l->as_object().at("port").as_int64());
  EXPECT_GE(port, 47915);
  EXPECT_LE(port, 47919);
  EXPECT_EQ(post_to_listener(port, "/oauth/google/token", "id_token=T0K&state=S1"), 204);
  auto signed_in = eval(*s.app, "return await window.signIn;");
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(*json::read_strict(*signed_in), *json::read_strict(R"({"id_token":"T0K","state":"S1"})")) << *signed_in;

  auto ends = eval(*s.app, R"(
      var settle = async function (p) { try { return {ok: await p}; } catch (e) { return {err: e}; } };
      var a = await window.__TAVRIX__.invoke('desktop_oauth_listen', {state: 'S2'});
      var cancelled = await window.__TAVRIX__.invoke('desktop_oauth_cancel', {session: a.session});
      var afterCancel = await settle(window.__TAVRIX__.invoke('desktop_oauth_wait', {session: a.session}));
      var b = await window.__TAVRIX__.invoke('desktop_oauth_listen', {state: 'S3'});
      return {cancel: cancelled, afterCancel: afterCancel,
              timedOut: await settle(window.__TAVRIX__.invoke('desktop_oauth_wait', {session: b.session, timeoutSecs: 0})),
              gone: await settle(window.__TAVRIX__.invoke('desktop_oauth_wait', {session: b.session}))};)");
  ASSERT_TRUE(ends) << ends.error();
  EXPECT_EQ(*json::read_strict(*ends), *json::read_strict(R"({"cancel":null,"afterCancel":{"err":"session_mismatch"},)"
                                                            R"("timedOut":{"err":"timeout"},)"
                                                            R"("gone":{"err":"session_mismatch"}})"))
      << *ends;
}


// A clone of the host's event sender, as a session's driver holds one.
rt::Task<host::EventSender> host_event_sender(CliState* state) {
  auto locked = co_await state->desktop_host.lock();
  co_return locked->events;
}

// The event pump that the start-up hook starts: envelopes that drivers put
// on the host's channel reach the page as "cli://event", in order, each
// exactly as its JSON text was written.
TEST(ShellGui, HostEventsReachThePageInOrder) {
  Shell s;
  ASSERT_TRUE(s.app);
  ASSERT_TRUE(setup_app(*s.app, s.runtime, s.env));
  ASSERT_TRUE(wait_for_page(*s.app, "location.protocol === 'tavrix:' && document.readyState === 'complete'"));
  ASSERT_TRUE(eval(*s.app, R"(
      window.cliEvents = [];
      await window.__TAVRIX__.event.listen('cli://event', function (e) {
        window.cliEvents.push(JSON.stringify(e.payload));
      });
      return true;)"));
  auto* state = s.app->state<CliState>();
  ASSERT_NE(state, nullptr);
  host::EventSender events = s.runtime.block_on(host_event_sender(state));

  namespace be = bridge::event;
  const Uuid session = new_uuid_v4();
  const Uuid turn = new_uuid_v4();
  std::vector<host::ProviderEvent> kinds = {
      host::provider_event::Bridge{be::Text{"\"quoted\" \\ line\n\u00e9\u6f22 \u2028 \x07 </script>",
                                            bridge::TextKind::Delta}},
      host::provider_event::Bridge{be::ToolUse{"t1", std::nullopt, "search", R"({"q":"a"})"}},
      host::provider_event::Bridge{be::TurnDone{}},
      host::provider_event::Violation{"native_tool"},
      host::provider_event::Resumable{"3f0e-thread"},
      host::provider_event::TurnError{"turn_aborted_policy"},
  };
  constexpr std::uint64_t kCount = 300;
  std::vector<std::string> sent;
  for (std::uint64_t seq = 1; seq <= kCount; ++seq) {
    host::EventEnvelope e{session, turn, seq, kinds[seq % kinds.size()]};
    sent.push_back(host::envelope_json(e));
    ASSERT_TRUE(events.try_send(std::move(e)));
  }
  ASSERT_TRUE(wait_for_page(*s.app, "window.cliEvents.length >= " + std::to_string(kCount)));
  auto got = eval(*s.app, "return window.cliEvents;");
  ASSERT_TRUE(got) << got.error();
  auto v = json::read_strict(*got);
  ASSERT_TRUE(v && v->is_array()) << *got;
  ASSERT_EQ(v->as_array().size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(v->as_array()[i].as_string(), sent[i]) << "envelope " << i;
}


// Environment variables set for one test; what was there before comes back
// when it ends, so the next test of the program starts as it would alone.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(ScopedEnv&&) = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
  ScopedEnv& set(const char* name, const std::string& value) {
    const char* was = std::getenv(name);
    saved_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A logged-in fake Claude on PATH: the readiness probe's commands replay
// their recordings, a chat run replays a recorded turn per message (the
// test may set another plan on the returned guard).
ScopedEnv install_fake_claude(const fs::path& home) {
  const fs::path bin = home / "fake-chat-bin";
  for (const char* d : {"probe", "chat"}) fs::create_directories(bin / d);
  std::error_code ec;
  fs::create_symlink(TAVRIX_FAKE_CLI, bin / "probe" / "claude", ec);
  fs::create_symlink(TAVRIX_FAKE_CHAT, bin / "chat" / "claude", ec);
  {
    std::ofstream w(bin / "claude");
    w << "#!/bin/sh\n"
         "case \"$*\" in\n"
         "  --version|--help|'auth status --json'|'auth login') exec \"$FAKE_BIN/probe/claude\" \"$@\" ;;\n"
         "esac\n"
         "exec \"$FAKE_BIN/chat/claude\" \"$@\"\n";
  }
  fs::permissions(bin / "claude", fs::perms::owner_all);
  fs::create_directories(home / "chat-log");
  ScopedEnv env;
  env.set("PATH", bin.string() + ":/usr/bin:/bin")
      .set("FAKE_BIN", bin.string())
      .set("FAKE_CLI_FIXTURES", std::string(TAVRIX_TEST_DATA) + "/real-cli")
      .set("FAKE_CLI_STATUS", "claude-auth-status-json-fake-oauth-env")
      .set("FAKE_CHAT_DIR", (home / "chat-log").string())
      .set("FAKE_CHAT_PLAN", "replay:claude-p-launch-args-loopback-mock-tool-turn");
  return env;
}

// The host's registry size and whether the CLI folders hold any session.
rt::Task<std::size_t> open_sessions(CliState* state) {
  auto locked = co_await state->desktop_host.lock();
  co_return locked->sessions.size();
}

bool no_session_folders(const fs::path& cli) {
  std::error_code ec;
  for (const char* d : {"claude/run", "claude/work"})
    if (fs::exists(cli / d, ec) && !fs::is_empty(cli / d, ec)) return false;
  return true;
}

// A whole chat through the page: open, send, the turn's events in order,
// the command errors, interrupt, close with and without purge, sign-out
// closing every session, and the exit with a session open.
TEST(ShellGui, ChatSessionsRunFromThePage) {
  const ScopedEnv fake_env = install_fake_claude(std::getenv("HOME"));
  Shell s;
  ASSERT_TRUE(s.app);
  ASSERT_TRUE(setup_app(*s.app, s.runtime, s.env));
  ASSERT_TRUE(wait_for_page(*s.app, "location.protocol === 'tavrix:' && document.readyState === 'complete'"));
  const fs::path cli = s.data / "cli";
  auto* state = s.app->state<CliState>();
  ASSERT_NE(state, nullptr);

  auto turn = eval(*s.app, R"(
      window.cliEvents = [];
      await window.__TAVRIX__.event.listen('cli://event', function (e) { window.cliEvents.push(e.payload); });
      window.invoke = window.__TAVRIX__.invoke;
      window.settle = async function (p) { try { return {ok: await p}; } catch (e) { return {err: e}; } };
      window.openChat = function () {
        return invoke('cli_session_open', {params: {provider: 'claude', mode: 'chat', instructions: 'Be brief.',
                                                    tools: [{name: 'echo'}], foo: 1}});
      };
      var open = await openChat();
      window.sessionId = open.sessionId;
      var sent = await invoke('cli_send', {sessionId: open.sessionId, text: 'hello', context: ''});
      return {open: open, sent: sent};)");
  ASSERT_TRUE(turn) << turn.error();
  auto t = json::read_strict(*turn);
  ASSERT_TRUE(t && t->is_object()) << *turn;
  const std::string session_id(t->as_object().at("open").as_object().at("sessionId").as_string());
  const std::string turn_id(t->as_object().at("sent").as_object().at("turnId").as_string());
  ASSERT_TRUE(parse_uuid(session_id) && parse_uuid(turn_id)) << *turn;
  EXPECT_EQ(s.runtime.block_on(open_sessions(state)), 1u);

  // The recorded turn, then the conversation id: seq 1..11, in order.
  ASSERT_TRUE(wait_for_page(*s.app, "window.cliEvents.length >= 11"));
  auto events = eval(*s.app, "return window.cliEvents;");
  ASSERT_TRUE(events) << events.error();
  auto e = json::read_strict(*events);
  ASSERT_TRUE(e && e->is_array() && e->as_array().size() == 11) << *events;
  const std::vector<std::string> types = {"session", "init",        "other", "thinking",  "text",     "tool_use",
                                          "tool_result", "text",    "usage", "turn_done", "resumable"};
  for (std::size_t i = 0; i < 11; ++i) {
    const auto& env = e->as_array()[i].as_object();
    EXPECT_EQ(env.at("sessionId"), session_id.c_str());
    EXPECT_EQ(env.at("turnId"), turn_id.c_str());
    EXPECT_EQ(env.at("seq").to_number<std::uint64_t>(), i + 1);
    const auto& event = env.at("event").as_object();
    const bool bridge = event.at("type") == "bridge";
    const auto& kind = bridge ? event.at("data").as_object().at("type") : event.at("type");
    EXPECT_EQ(kind, types[i].c_str()) << "seq " << i + 1;
  }
  // The page's transcript shows the agent's words, not their JSON.
  auto said = eval(*s.app, R"(
    return Array.from(document.querySelectorAll('#transcript .agent')).map(function (d) { return d.textContent; });
  )");
  ASSERT_TRUE(said) << said.error();
  EXPECT_EQ(*json::read_strict(*said), *json::read_strict(R"(["Calling the tool now.","All done: the tool answered."])"));

  // The errors as the page sees them, then interrupt and close.
  auto commands = eval(*s.app, R"(
      var other = '00000000-0000-4000-8000-000000000000';
      var r = {
        empty: await settle(invoke('cli_send', {sessionId: sessionId, text: ' \n\u3000', context: ''})),
        unknown: await settle(invoke('cli_send', {sessionId: other, text: 'hi', context: ''})),
        badTools: await settle(invoke('cli_session_open', {params: {provider: 'claude', mode: '', instructions: '',
                                                                     tools: []}})),
        badParams: await settle(invoke('cli_session_open', {params: {provider: 'claude'}})),
        interrupt: await settle(invoke('cli_interrupt', {sessionId: sessionId})),
        close: await settle(invoke('cli_session_close', {sessionId: sessionId})),
        afterClose: await settle(invoke('cli_send', {sessionId: sessionId, text: 'hi', context: ''})),
        closeAgain: await settle(invoke('cli_session_close', {sessionId: sessionId, deleteHistory: true})),
        history: await settle(invoke('cli_history_delete', {provider: 'claude'}))
      };
      return r;)");
  ASSERT_TRUE(commands) << commands.error();
  EXPECT_EQ(*json::read_strict(*commands), *json::read_strict(R"({
      "empty": {"err": {"code": "empty_message", "message": "message is empty"}},
      "unknown": {"err": {"code": "session_closed", "message": "unknown session"}},
      "badTools": {"err": {"code": "invalid_arguments", "message": "the tool list is empty or malformed"}},
      "badParams": {"err": "command cli_session_open: argument params lacks \"mode\""},
      "interrupt": {"ok": {}},
      "close": {"ok": {}},
      "afterClose": {"err": {"code": "session_closed", "message": "unknown session"}},
      "closeAgain": {"err": {"code": "session_closed", "message": "unknown session"}},
      "history": {"ok": {"deleted": 0}}})"))
      << *commands;
  ASSERT_TRUE(s.app->run_until([&] { return no_session_folders(cli); }, kGuiLimit));

  // Close with purge, and sign-out closing every session.
  auto more = eval(*s.app, R"(
      var a = await openChat();
      var purged = await invoke('cli_session_close', {sessionId: a.sessionId, deleteHistory: true});
      var b = await openChat(), c = await openChat();
      var out = await invoke('cli_sign_out');
      return {purged: purged, signedOut: out,
              after: await settle(invoke('cli_send', {sessionId: c.sessionId, text: 'hi', context: ''})),
              again: (await openChat()).sessionId.length};)");
  ASSERT_TRUE(more) << more.error();
  EXPECT_EQ(*json::read_strict(*more), *json::read_strict(R"({"purged": {}, "signedOut": {},
      "after": {"err": {"code": "session_closed", "message": "unknown session"}}, "again": 36})"))
      << *more;
  // The exit closes the session still open, within its bound.
  EXPECT_EQ(s.runtime.block_on(open_sessions(state)), 1u);
  handle_exit(*s.app, s.runtime, kExitLimit);
  EXPECT_EQ(s.runtime.block_on(open_sessions(state)), 0u);
  EXPECT_TRUE(s.app->run_until([&] { return no_session_folders(cli); }, kGuiLimit));
}

// The kind of a bridge event in "cli://event", else "".
std::string_view bridge_kind(const json::Value& event) {
  if (event.at("type") != "bridge") return {};
  const auto& kind = event.at("data").at("type").as_string();
  return std::string_view(kind.data(), kind.size());
}

// The page's tool calls end to end: a session opened from the built-in
// page, a fake Claude that starts the real tavrix-mcp exactly as its
// --mcp-config file says and calls a tool over MCP, the loopback host and
// relay, and the built-in page running the tool and answering
// "cli://tool-call" with cli_tool_result. The answer comes back into the
// turn's tool result, in order in "cli://event" with seq without a gap; a
// refused call arrives as an error result; answering again is stale.
TEST(ShellGui, ToolCallsRunFromThePageThroughTheRealShim) {
  const fs::path home = std::getenv("HOME");
  ScopedEnv fake_env = install_fake_claude(home);
  const fs::path log = home / ("tool-chat-log-" + new_uuid_v4().to_string());
  fs::create_directories(log);
  fake_env.set("FAKE_CHAT_DIR", log.string())
      .set("FAKE_CHAT_PLAN", "mcp:claude-p-launch-args-loopback-mock-tool-turn")
      .set("TAVRIX_MCP_SHIM", TAVRIX_MCP_PROGRAM);
  Shell s;
  ASSERT_TRUE(s.app);
  ASSERT_TRUE(setup_app(*s.app, s.runtime, s.env));
  ASSERT_TRUE(wait_for_page(*s.app, "document.documentElement.dataset.ready === 'yes'"));
  auto* state = s.app->state<CliState>();
  ASSERT_NE(state, nullptr);

  auto opened = eval(*s.app, R"(
      window.cliEvents = [];
      window.toolCalls = [];
      window.invoke = window.__TAVRIX__.invoke;
      await window.__TAVRIX__.event.listen('cli://event', function (e) { window.cliEvents.push(e.payload); });
      await window.__TAVRIX__.event.listen('cli://tool-call', function (e) { window.toolCalls.push(e.payload); });
      var tools = [{name: 'add_numbers', description: 'Adds two numbers.',
                    input_schema: {type: 'object', properties: {a: {type: 'number'}, b: {type: 'number'}}}}];
      var open = await invoke('cli_session_open', {params: {provider: 'claude', mode: 'chat',
                                                            instructions: 'Use the tools.', tools: tools}});
      window.sessionId = open.sessionId;
      window.turnDone = function (turnId) {
        return window.cliEvents.some(function (e) {
          return e.turnId === turnId && e.event.type === 'bridge' && e.event.data.type === 'turn_done';
        });
      };
      return open.sessionId;)");
  ASSERT_TRUE(opened) << opened.error();
  const std::string session_id(json::read_strict(*opened)->as_string());

  // Asks the fake CLI for one call of add_numbers, waits for the turn's
  // end, and gives the page's view of it: the calls it heard, its events.
  auto turn = [&](const std::string& args) -> std::optional<json::Value> {
    auto sent = eval(*s.app, R"(
        var text = JSON.stringify({tool: 'add_numbers', arguments: )" + args + R"(});
        window.turnId = (await invoke('cli_send', {sessionId: window.sessionId, text: text, context: ''})).turnId;
        return window.turnId;)");
    EXPECT_TRUE(sent) << sent.error();
    if (!sent) return std::nullopt;
    EXPECT_TRUE(wait_for_page(*s.app, "turnDone(window.turnId)"));
    auto seen = eval(*s.app, R"(
        function mine(x) { return x.turnId === window.turnId; }
        return {turnId: window.turnId, calls: window.toolCalls.filter(mine), events: window.cliEvents.filter(mine)};)");
    EXPECT_TRUE(seen) << seen.error();
    if (!seen) return std::nullopt;
    auto v = json::read_strict(*seen);
    EXPECT_TRUE(v) << *seen;
    if (!v) return std::nullopt;
    return std::move(*v);
  };
  // The turn's bridge events of `kind`, in order, and where the first one is.
  auto of_kind = [](const json::Value& t, std::string_view kind) {
    std::vector<json::Value> out;
    for (const auto& e : t.at("events").as_array()) {
      const auto& event = e.at("event");
      if (bridge_kind(event) == kind) out.push_back(event.at("data").at("data"));
    }
    return out;
  };
  auto index_of = [](const json::Value& t, std::string_view kind) {
    const auto& events = t.at("events").as_array();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (bridge_kind(events[i].at("event")) == kind) return i;
    }
    return events.size();
  };

  auto first = turn("{b: 2, a: 1}");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->at("calls").as_array().size(), 1u) << json::write_sorted(*first);
  const auto& call = first->at("calls").as_array()[0];
  EXPECT_EQ(call.at("name"), "add_numbers");
  EXPECT_EQ(json::write_sorted(call.at("arguments")), R"({"a":1,"b":2})");
  EXPECT_EQ(call.at("sessionId"), session_id.c_str());
  auto uses = of_kind(*first, "tool_use");
  auto results = of_kind(*first, "tool_result");
  ASSERT_EQ(uses.size(), 1u) << json::write_sorted(*first);
  ASSERT_EQ(results.size(), 1u) << json::write_sorted(*first);
  EXPECT_EQ(uses[0].at("server"), "tavrix");
  EXPECT_EQ(uses[0].at("name"), "add_numbers");
  EXPECT_EQ(results[0].at("output"), R"({"sum":3})");
  EXPECT_EQ(results[0].at("is_error"), false);
  EXPECT_LT(index_of(*first, "tool_use"), index_of(*first, "tool_result"));
  EXPECT_LT(index_of(*first, "tool_result"), index_of(*first, "turn_done"));
  EXPECT_EQ(state->pending_tool_calls->size(), 0u);
  auto again = eval(*s.app, R"(
      var c = window.toolCalls[0];
      try { return await invoke('cli_tool_result', {turnId: c.turnId, callId: c.callId, ok: true, result: 1}); }
      catch (e) { return e; })");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*json::read_strict(*again), *json::read_strict(R"({"code":"stale_call","message":"no such pending tool call"})"));

  // The page's user refuses tool calls: the answer is an error result.
  ASSERT_TRUE(eval(*s.app, "document.getElementById('tool-fail').checked = true; return true;"));
  auto second = turn("{a: 1, b: 1}");
  ASSERT_TRUE(second);
  ASSERT_EQ(second->at("calls").as_array().size(), 1u) << json::write_sorted(*second);
  results = of_kind(*second, "tool_result");
  ASSERT_EQ(results.size(), 1u) << json::write_sorted(*second);
  EXPECT_EQ(results[0].at("output"), R"({"error":"refused by the user"})");
  EXPECT_EQ(results[0].at("is_error"), true);

  // Every event of the session, across both turns: seq from 1 without a gap.
  auto all = eval(*s.app, "return window.cliEvents.map(function (e) { return [e.sessionId, e.seq]; });");
  ASSERT_TRUE(all) << all.error();
  auto seqs = json::read_strict(*all);
  ASSERT_TRUE(seqs) << *all;
  std::uint64_t expected = 1;
  for (const auto& pair : seqs->as_array()) {
    EXPECT_EQ(pair.as_array()[0], session_id.c_str());
    EXPECT_EQ(pair.as_array()[1].to_number<std::uint64_t>(), expected++);
  }
  EXPECT_GT(expected, 20u);
  EXPECT_FALSE(fs::exists(log / "run-2")) << "the session started a second CLI process";
  auto closed = eval(*s.app, "return await invoke('cli_session_close', {sessionId: window.sessionId});");
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_TRUE(s.app->run_until([&] { return no_session_folders(s.data / "cli"); }, kGuiLimit));
}

// The pid of the fake CLI's run `n` in `log` (its process group id too).
std::optional<pid_t> fake_run_pid(const fs::path& log, int n) {
  std::ifstream in(log / ("run-" + std::to_string(n)) / "pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return pid;
}

// The session's task group, which the test cancels to end its driver while
// the session is still registered.
rt::Task<std::shared_ptr<rt::TaskGroup>> session_tasks(CliState* state, Uuid id) {
  auto locked = co_await state->desktop_host.lock();
  co_return locked->sessions.at(id).tasks;
}

rt::Task<void> end_driver(std::shared_ptr<rt::TaskGroup> tasks) {
  tasks->cancel();
  (void)co_await tasks->wait();
}

// The exit's work, telling the test when it has begun.
rt::Task<void> exit_told(ExitWork work, std::promise<void>* begun) {
  begun->set_value();
  co_await work();
}

// Every refusal of cli_send lets go of the host lock (the page's next open
// goes through), and an exit that comes while a send waits for a CLI slow to
// read its input completes after that send has answered, closing every
// session and leaving no CLI and no session folder.
TEST(ShellGui, EverySendRefusalFreesTheHostAndTheExitWaitsForASendInProgress) {
  const fs::path home = std::getenv("HOME");
  ScopedEnv fake_env = install_fake_claude(home);
  const fs::path log = home / "chat-log-send-and-exit";
  const fs::path gate = home / "stdin-gate";
  fs::create_directories(log);
  std::ofstream(gate) << "";
  fake_env.set("FAKE_CHAT_DIR", log.string())
      .set("FAKE_CHAT_PLAN", "hang:claude-p-launch-args-loopback-mock-tool-turn")  // turns never end
      .set("FAKE_CHAT_STDIN_GATE", gate.string());
  Shell s;
  ASSERT_TRUE(s.app);
  ASSERT_TRUE(setup_app(*s.app, s.runtime, s.env));
  ASSERT_TRUE(wait_for_page(*s.app, "location.protocol === 'tavrix:' && document.readyState === 'complete'"));
  auto* state = s.app->state<CliState>();
  ASSERT_NE(state, nullptr);

  auto opened = eval(*s.app, R"(
      window.invoke = window.__TAVRIX__.invoke;
      window.settle = async function (p) { try { return {ok: await p}; } catch (e) { return {err: e}; } };
      window.openChat = function () {
        return invoke('cli_session_open', {params: {provider: 'claude', mode: 'chat', instructions: '',
                                                    tools: [{name: 'echo'}]}});
      };
      window.running = (await openChat()).sessionId;
      await invoke('cli_send', {sessionId: running, text: 'hello', context: ''});
      window.ended = (await openChat()).sessionId;
      return ended;)");
  ASSERT_TRUE(opened) << opened.error();
  auto ended = parse_uuid(json::read_strict(*opened)->as_string());
  ASSERT_TRUE(ended) << *opened;
  // The second session's driver ends while the session stays registered.
  s.runtime.block_on(end_driver(s.runtime.block_on(session_tasks(state, *ended))));

  auto refusals = eval(*s.app, R"(
      var long = 'x'.repeat(200001);
      var cases = {
        empty: {sessionId: running, text: ' \t', context: ''},
        tooLong: {sessionId: running, text: long, context: ''},
        contextTooLong: {sessionId: running, text: 'hi', context: long},
        unknown: {sessionId: '00000000-0000-4000-8000-000000000000', text: 'hi', context: ''},
        closed: {sessionId: ended, text: 'hi', context: ''},
        running: {sessionId: running, text: 'again', context: ''}
      };
      var r = {};
      for (var name in cases) {
        var refused = await settle(invoke('cli_send', cases[name]));
        var next = await settle(openChat());
        r[name] = {refused: refused.err, thenOpened: !!(next.ok && next.ok.sessionId)};
      }
      return r;)");
  ASSERT_TRUE(refusals) << refusals.error();
  EXPECT_EQ(*json::read_strict(*refusals), *json::read_strict(R"({
      "empty": {"refused": {"code": "empty_message", "message": "message is empty"}, "thenOpened": true},
      "tooLong": {"refused": {"code": "message_too_long", "message": "message is longer than 200000 characters"},
                  "thenOpened": true},
      "contextTooLong": {"refused": {"code": "message_too_long",
                                     "message": "the editor context is longer than 200000 characters"},
                         "thenOpened": true},
      "unknown": {"refused": {"code": "session_closed", "message": "unknown session"}, "thenOpened": true},
      "closed": {"refused": {"code": "session_closed", "message": "the session is closed"}, "thenOpened": true},
      "running": {"refused": {"code": "turn_in_progress", "message": "a turn is already in progress"},
                  "thenOpened": true}})"))
      << *refusals;

  // A send whose user line is larger than a pipe holds, to a CLI that reads
  // nothing yet: the send waits in the turn's start, holding the host lock.
  fs::remove(gate);
  ASSERT_TRUE(eval(*s.app, R"(
      var slow = (await openChat()).sessionId;
      window.slowSend = settle(invoke('cli_send', {sessionId: slow, text: 'y'.repeat(150000), context: ''}));
      return true;)"));
  ASSERT_TRUE(s.app->run_until([&] { return fake_run_pid(log, 2).has_value(); }, kGuiLimit)) << "the CLI started";
  const std::vector<pid_t> groups = {*fake_run_pid(log, 1), *fake_run_pid(log, 2)};
  EXPECT_EQ(::kill(-groups[1], 0), 0);

  // The exit begins while that send is under way; the CLI starts reading
  // only then.
  auto* hook = s.app->state<ExitHook>();
  ASSERT_NE(hook, nullptr);
  std::promise<void> begun;
  std::thread opener([&gate, started = begun.get_future()] {
    started.wait();
    std::ofstream(gate) << "";
  });
  ExitWork told = [&] { return exit_told(hook->close_sessions, &begun); };
  const ExitOutcome outcome = run_exit_work(s.runtime, told, kExitLimit);
  opener.join();
  EXPECT_EQ(outcome, ExitOutcome::done);
  EXPECT_EQ(s.runtime.block_on(open_sessions(state)), 0u);
  for (pid_t group : groups) {
    errno = 0;
    EXPECT_EQ(::kill(-group, 0), -1) << "process group " << group << " outlived the exit";
    EXPECT_EQ(errno, ESRCH);
  }
  EXPECT_TRUE(no_session_folders(s.data / "cli"));
  // The send had answered with its turn before the exit closed its session.
  auto answered = eval(*s.app, "var r = await slowSend; return r.ok ? r.ok.turnId.length : r.err;");
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(*answered, "36");
}

}  // namespace
}  // namespace tavrix::shell
