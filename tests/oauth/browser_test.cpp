// The sign-in page in a real browser: headless Chromium, driven over its
// DevTools protocol, loads the redirect URI and posts the fragment back.

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "support.hpp"
#include "tavrix/oauth/commands.hpp"

// Has to be declared at global scope; inside the namespace it would name a different variable.
extern char** environ;

namespace tavrix::oauth {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

// Owns one headless browser process, its temporary profile and the DevTools connection to it.
// Commands go out one at a time and wait for their reply, so an object must be used from one
// thread.
class Chromium {
 public:
  // The work is in start() because ASSERT macros return from the function they are in, which a
  // constructor does not allow. A failed start therefore still gives an object, and callers have
  // to check ready().
  Chromium() { start(); }

  void start() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tavrix-oauth-chromium-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    profile_ = tmpl;
    // Debugging port 0 lets the browser choose a free port, so parallel runs do not collide. The
    // separate profile directory keeps it apart from other instances.
    std::vector<std::string> args{"chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                  "--disable-background-networking", "--disable-component-update",
                                  "--disable-sync", "--user-data-dir=" + profile_.string(),
                                  "--remote-debugging-port=0"};
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    // The pointers refer into the strings of `args`, so nothing may be added to it from here on.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (profile_ / "stderr.log").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Together with group 0 below, this makes the child the leader of a new process group whose id
    // is its pid. The destructor can then kill the browser and its helper processes with one
    // signal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = ::posix_spawnp(&pid_, "chromium", &fa, &attr, argv.data(), environ);
    // Freed before the check, because a failing ASSERT leaves the function at once.
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ASSERT_EQ(rc, 0) << "chromium could not be started";

    // The browser writes its DevTools port and path once it listens.
    const auto active = profile_ / "DevToolsActivePort";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::string port, path;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(active);
      // Both lines must be there. If the file is missing or half written, the port is cleared and
      // read again, so a port that is still empty after the loop means the time ran out.
      if (in && std::getline(in, port) && std::getline(in, path) && !path.empty()) break;
      port.clear();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(port.empty()) << "no DevToolsActivePort";
    ws_.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                           static_cast<unsigned short>(std::stoi(port))));
    ws_.handshake("127.0.0.1:" + port, path);
    // Opens a tab and attaches to it. With flatten set, commands for the tab use this same
    // connection and are marked with the session id.
    const auto target = call("Target.createTarget", {{"url", "about:blank"}});
    const auto attached = call("Target.attachToTarget", {{"targetId", target.at("targetId")}, {"flatten", true}});
    session_ = std::string(attached.at("sessionId").as_string());
    // Set last, so that any earlier failure leaves it false.
    ready_ = true;
  }

  ~Chromium() {
    // Without a child pid_ is -1, and negating it would send the signal to process 1.
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      // Waiting collects the killed child, so it does not stay behind as a zombie.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    // The overload with an error code does not throw, which matters in a destructor.
    fs::remove_all(profile_, ec);
  }

  bool ready() const { return ready_; }

  // Sends one command and reads until the reply with the same id arrives. Set `in_page` for
  // commands to the attached tab; without it they go to the browser itself. An error reply marks
  // the test as failed but returns an empty object, so a caller that then uses at() on a member
  // gets an exception.
  json::object call(std::string_view method, json::object params, bool in_page = false) {
    const auto id = ++next_id_;
    json::object msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (in_page) msg["sessionId"] = session_;
    ws_.write(boost::asio::buffer(json::serialize(msg)));
    for (;;) {
      boost::beast::flat_buffer buf;
      ws_.read(buf);
      auto v = json::parse(boost::beast::buffers_to_string(buf.data()));
      const auto& o = v.as_object();
      // Events have no id and are dropped, so nothing here can wait for one; settled() polls
      // instead.
      if (!o.contains("id") || o.at("id").to_number<std::int64_t>() != id) continue;  // events
      if (o.contains("error")) ADD_FAILURE() << json::serialize(o.at("error"));
      return o.contains("result") ? o.at("result").as_object() : json::object{};
    }
  }

  void navigate(const std::string& url) { call("Page.navigate", {{"url", url}}, true); }

  // The page's message text and address, once the message has left its
  // first text (or the limit passes).
  std::pair<std::string, std::string> settled(std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::pair<std::string, std::string> last;
    while (std::chrono::steady_clock::now() < deadline) {
      // The script packs text and address into one JSON string, so both come from the same moment
      // and travel as a single value. A page without the message element gives an empty text.
      const auto r = call("Runtime.evaluate",
                          {{"expression",
                            "JSON.stringify([document.getElementById('message') ? "
                            "document.getElementById('message').textContent : '', location.href])"},
                           {"returnByValue", true}},
                          true);
      // A reply without a value, such as one for a script that threw, is skipped and the poll goes
      // on.
      if (r.contains("result") && r.at("result").as_object().contains("value")) {
        const auto pair = json::parse(r.at("result").at("value").as_string()).as_array();
        last = {std::string(pair.at(0).as_string()), std::string(pair.at(1).as_string())};
        // Empty text means the page is not there yet, and the sign-in text means its script is
        // still at work. Any other text counts as final.
        if (!last.first.empty() && last.first != "Completing sign-in\u2026") return last;
      }
      std::this_thread::sleep_for(50ms);
    }
    // On a timeout the last state seen is returned, so the failed comparison shows where the page
    // got stuck.
    return last;
  }

 private:
  fs::path profile_;
  pid_t pid_ = -1;
  // Declared before the stream that uses it, so it is also destroyed after it.
  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  std::int64_t next_id_ = 0;
  std::string session_;
  bool ready_ = false;
};

struct Case {
  const char* name;
  std::string state;
  std::string after_path;  // query and fragment of the redirect URI
  std::string message;
  std::string outcome;  // the waiter's JSON or its rejection; "" when nothing is delivered
};

TEST(OauthBrowser, SignInPageDeliversTheFragment) {
  Chromium browser;
  ASSERT_TRUE(browser.ready());
  // The first case also shows that extra fragment fields such as authuser do not reach the waiter.
  // The second has a query as well as a fragment. The last two must deliver nothing: one carries a
  // state that does not match, the other has an empty fragment.
  const std::vector<Case> cases{
      {"token", "st-1", "#state=st-1&id_token=eyJ.payload.sig-_&authuser=0",
       "Signed in. You can close this tab and return to Tavrix.",
       R"({"id_token":"eyJ.payload.sig-_","state":"st-1"})"},
      {"access_denied", "st-2", "?authuser=1#error=access_denied&state=st-2",
       "Google sign-in was not completed. You can close this tab.", "access_denied"},
      {"wrong_state", "st-3", "#state=other&id_token=eyJ.x.y",
       "Sign-in could not be completed. You can close this tab and return to Tavrix.", ""},
      {"empty_fragment", "st-4", "#", "Nothing to do. You can close this tab.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own state and listener, so a session left open by one cannot answer
    // another.
    OauthState st(testing::test_config(2));
    auto l = desktop_oauth_listen(st, c.state);
    ASSERT_TRUE(l.ok()) << l.error();
    const auto port = l->as_object().at("port").to_number<std::uint16_t>();
    const std::string id(l->as_object().at("session").as_string());
    // The wait blocks, so it runs on its own thread while this one drives the browser. It uses
    // `st` and `id` by reference; both are declared earlier and so outlive the future, whose
    // destructor waits for the thread.
    auto waiter = std::async(std::launch::async, [&] { return desktop_oauth_wait(st, id, 60); });

    const std::string base = "http://localhost:" + std::to_string(port) + "/oauth/google";
    browser.navigate(base + c.after_path);
    const auto [message, href] = browser.settled();
    EXPECT_EQ(message, c.message);
    // The fragment is gone from the address; the query stays.
    const auto query = c.after_path.substr(0, c.after_path.find('#'));
    // For "?authuser=1#error=..." the part before the # is "?authuser=1", and for "#" it is empty.
    EXPECT_EQ(href, base + query);

    if (c.outcome.empty()) {
      // Nothing was delivered: the session is still open until we cancel it.
      ASSERT_TRUE(desktop_oauth_cancel(st, id).ok());
      // Ending with "cancelled" shows that the waiter had received nothing from the page.
      EXPECT_EQ(waiter.get().error(), "cancelled");
    } else {
      const auto answer = waiter.get();
      // One string covers both endings: the delivered JSON on success, or the error text, as with
      // access_denied.
      EXPECT_EQ(answer.ok() ? json::serialize(*answer) : answer.error(), c.outcome);
    }
  }
}

}  // namespace
}  // namespace tavrix::oauth
