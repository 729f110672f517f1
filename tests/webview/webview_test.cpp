// The webview layer in the real WebKitGTK: assets under our scheme, the
// command bridge (resolve, reject, not found, dropped, answered from another
// thread, refused outside the main frame), events in order, and the
// navigation callback.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/gui_env.hpp"
#include "tavrix/common/json.hpp"

namespace tavrix::webview {
namespace {

using tavrix::testing::eval;
using tavrix::testing::wait_for_page;

// Drives a real app and its page from both ends: documents come from the assets callback, page
// commands go through the commands callback and its responder back to a promise, and emit carries
// events the other way. Most tests start a Harness, act through eval or emit, wait by running the
// loop, and then compare what the page or the callbacks recorded. Waiting before comparing
// matters, because the page makes progress only while the loop runs.
const char* kIndex = R"(<!doctype html><html><head><title>bridge</title></head>
<body><p id="p">hi</p><iframe id="f" src="/child.html"></iframe></body></html>)";

// The child frame tries the bridge itself, with a guessed token.
const char* kChild = R"(<!doctype html><html><body><script>
  window.parent.childSeesApi = typeof window.__TAVRIX__;
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavrix;
  if (port) {
    port.postMessage({ t: 'guess', c: 'echo', a: '{}' }).then(function (r) {
      window.parent.childAnswer = r;
    }, function (e) { window.parent.childAnswer = 'rejected: ' + e; });
  } else {
    window.parent.childAnswer = 'no port';
  }
</script></body></html>)";

// One app with one window, plus what its callbacks record. The callbacks capture this, so a
// Harness must not be moved once started. app is declared last and therefore destroyed first,
// while the vectors its callbacks use still exist.
struct Harness {
  std::vector<std::string> navigations;
  std::vector<std::thread> threads;
  std::unique_ptr<App> app;

  // The body runs before any member is destroyed, so the answering threads finish while app still
  // exists. A std::thread left joinable would terminate the program.
  ~Harness() {
    for (auto& t : threads) t.join();
  }

  // The ASSERT macros return only from this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE; otherwise a failed start would let the test go on with a null app.
  void start() {
    AppOptions o;
    o.assets = [](std::string_view path) {
      SchemeResponse r;
      r.mime = "text/html";
      if (path == "/index.html") {
        r.body = kIndex;
      } else if (path == "/child.html") {
        r.body = kChild;
      } else if (path == "/other.html") {
        r.body = "<!doctype html><title>other</title>";
      } else {
        r.status = 404;
        r.body = "missing";
      }
      return r;
    };
    o.commands = [this](Call& call) {
      if (call.command == "echo") {
        call.responder.resolve(call.args);
      } else if (call.command == "fail") {
        call.responder.reject(R"({"code":"stale_call","message":"no such pending tool call"})");
      } else if (call.command == "plain") {
        // Answers are JSON text, so a plain string carries its own quotes inside the raw literal.
        call.responder.reject(R"("only_https")");
      } else if (call.command == "drop") {
        // dropped unanswered
      } else if (call.command == "twice") {
        call.responder.resolve("1");
        // The first answer wins: the page must see 1, and this one must have no effect.
        call.responder.resolve("2");
      } else if (call.command == "later") {
        // The responder moves into the thread, so the answer can come after this callback has
        // returned and from outside the thread that runs the loop.
        threads.emplace_back([r = std::move(call.responder)]() mutable {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          r.resolve(R"({"from":"thread"})");
        });
      } else {
        // false means the command is unknown and the page gets "command nope not found". "drop"
        // returns true without answering, which the page sees as a different rejection.
        return false;
      }
      return true;
    };
    auto created = App::create(std::move(o));
    ASSERT_TRUE(created) << created.error();
    app = std::move(created).value();
    WindowOptions w;
    w.title = "test";
    w.start_url = "tavrix://localhost/index.html";
    // The address is recorded before the decision, so refused navigations appear in the list too.
    w.navigation = [this](std::string_view uri) {
      navigations.emplace_back(uri);
      return uri.find("refused") == std::string_view::npos;
    };
    ASSERT_TRUE(app->create_window(std::move(w)));
    // childAnswer is set whether the child's attempt succeeds, is rejected or finds no port, so
    // waiting for it lets tests read the outcome without a race.
    ASSERT_TRUE(wait_for_page(*app, "document.readyState === 'complete' && window.childAnswer !== undefined"));
  }
};

TEST(Webview, BridgeIsOnlyInTheMainFrameOfTheAppOrigin) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  // eval gives JSON text: a string arrives with its quotes, a boolean without.
  EXPECT_EQ(*eval(*h.app, "return location.origin;"), "\"tavrix://localhost\"");
  EXPECT_EQ(*eval(*h.app, "return window.isSecureContext;"), "true");
  EXPECT_EQ(*eval(*h.app, "return document.getElementById('p').textContent;"), "\"hi\"");
  EXPECT_EQ(*eval(*h.app, "return typeof window.__TAVRIX__.invoke;"), "\"function\"");
  EXPECT_EQ(*eval(*h.app, "return window.childSeesApi;"), "\"undefined\"");
  // The child's direct call was refused by the native side.
  auto child = eval(*h.app, "return window.childAnswer;");
  ASSERT_TRUE(child);
  // "no port" would fail here as well: the child has to reach the native handler and be turned
  // away by it.
  EXPECT_NE(child->find("only open to the application"), std::string::npos) << *child;
  // The API cannot be replaced by the page.
  EXPECT_EQ(*eval(*h.app, "try { window.__TAVRIX__ = null; } catch (e) {} return typeof window.__TAVRIX__;"),
            "\"object\"");
}

TEST(Webview, CommandsResolveOrRejectExactlyOnce) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  struct Case {
    const char* call;
    const char* settled;  // JSON of {status, value|reason}
  };
  const Case cases[] = {
      {"invoke('echo', {url: 'https://x.test/', n: [1, 2]})",
       R"({"status":"fulfilled","value":{"url":"https://x.test/","n":[1,2]}})"},
      {"invoke('echo')", R"({"status":"fulfilled","value":{}})"},
      {"invoke('fail', {})",
       R"({"status":"rejected","reason":{"code":"stale_call","message":"no such pending tool call"}})"},
      {"invoke('plain', {})", R"({"status":"rejected","reason":"only_https"})"},
      {"invoke('nope', {})", R"({"status":"rejected","reason":"command nope not found"})"},
      {"invoke('drop', {})", R"({"status":"rejected","reason":"the command was dropped without an answer"})"},
      {"invoke('twice', {})", R"({"status":"fulfilled","value":1})"},
      {"invoke('later', {})", R"({"status":"fulfilled","value":{"from":"thread"}})"},
      {"invoke(42, {})", R"({"status":"rejected","reason":"the command name must be a string"})"},
  };
  for (const auto& c : cases) {
    // allSettled turns a rejection into an ordinary value, so eval succeeds for both outcomes and
    // the status itself can be compared.
    auto got = eval(*h.app, std::string("var invoke = window.__TAVRIX__.invoke; var s = (await Promise.allSettled([") +
                                c.call + "]))[0]; return s;");
    ASSERT_TRUE(got) << c.call << ": " << got.error();
    auto want = json::read_strict(c.settled);
    auto have = json::read_strict(*got);
    ASSERT_TRUE(have) << *got;
    // Both texts are parsed and written out by the same function, so differences in layout alone
    // cannot fail a case.
    EXPECT_EQ(json::write_sorted(*have), json::write_sorted(*want)) << c.call;
  }
}

TEST(Webview, EventsArriveInOrderAndABadPayloadLosesOnlyItself) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  // Both listen calls are awaited, so the handlers are registered before the first event is sent.
  // The value of the first call is kept because calling it later ends that subscription.
  ASSERT_TRUE(eval(*h.app, R"(
    window.got = [];
    window.stop = await window.__TAVRIX__.event.listen('cli://event', function (e) {
      window.got.push(e.payload.seq);
    });
    await window.__TAVRIX__.event.listen('other', function (e) { window.got.push('other'); });
    return true;)"));
  std::thread sender([&] {
    for (int i = 1; i <= 200; ++i) {
      // The broken payload goes out just before number 100, so the 99 numbers ahead of it and the
      // 101 from there on must all arrive.
      if (i == 100) h.app->emit("cli://event", "{not json");
      h.app->emit("cli://event", R"({"seq":)" + std::to_string(i) + "}");
    }
    h.app->emit("cli://done", "{}");
  });
  // This blocks the thread that drives the loop, so emit must return without waiting for delivery,
  // or the test would hang.
  sender.join();
  // Waiting for at least 200 lets a surplus event show up as a mismatch in the exact comparison
  // below instead of as a timeout.
  ASSERT_TRUE(wait_for_page(*h.app, "window.got.length >= 200"));
  auto got = eval(*h.app, "return window.got;");
  std::string want = "[";
  for (int i = 1; i <= 200; ++i) want += (i > 1 ? "," : "") + std::to_string(i);
  want += "]";
  EXPECT_EQ(*got, want);

  // After unlisten nothing more arrives for that handler.
  ASSERT_TRUE(eval(*h.app, "window.stop(); window.got = []; return true;"));
  // The stopped handler's event is sent first. Since events keep their order, the arrival of
  // "other" shows the earlier one was not merely late, with no fixed delay needed.
  h.app->emit("cli://event", R"({"seq":1})");
  h.app->emit("other", "null");
  ASSERT_TRUE(wait_for_page(*h.app, "window.got.length === 1"));
  EXPECT_EQ(*eval(*h.app, "return window.got;"), R"(["other"])");
}

TEST(Webview, TheNavigationCallbackDecides) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  // Drops whatever start() recorded, so that index 0 is the navigation requested next.
  h.navigations.clear();
  ASSERT_TRUE(eval(*h.app, "location.href = 'tavrix://localhost/refused.html'; return true;"));
  ASSERT_TRUE(h.app->run_until([&] { return !h.navigations.empty(); }, tavrix::testing::kGuiLimit));
  EXPECT_EQ(h.navigations[0], "tavrix://localhost/refused.html");
  // A refused navigation leaves the old document in place, still able to run scripts.
  EXPECT_EQ(*eval(*h.app, "return location.pathname;"), "\"/index.html\"");

  ASSERT_TRUE(eval(*h.app, "location.href = '/other.html'; return true;"));
  // The document is replaced during this wait, and a script caught by that may go unanswered;
  // wait_for_page simply asks again.
  ASSERT_TRUE(wait_for_page(*h.app, "document.title === 'other'"));
  EXPECT_EQ(h.navigations.back(), "tavrix://localhost/other.html");
}

// An app that is gone leaves nothing behind that GTK or WebKit can still
// call: its page's late navigation and load must not reach it.
TEST(Webview, NothingReachesAnAppOnceItIsGone) {
  // The callbacks hold shared copies of the counters, so a call arriving after the app is gone
  // would be counted instead of touching dead memory.
  auto loads = std::make_shared<std::atomic<int>>(0);
  auto navigations = std::make_shared<std::atomic<int>>(0);
  {
    AppOptions o;
    o.assets = [](std::string_view path) {
      SchemeResponse r;
      r.mime = "text/html";
      r.body = path == "/index.html"
                   ? "<!doctype html><script>setTimeout(function () { location.href = '/next.html'; }, 300);</script>"
                   : "<!doctype html><title>next</title>";
      return r;
    };
    auto created = App::create(std::move(o));
    ASSERT_TRUE(created) << created.error();
    auto app = std::move(created).value();
    WindowOptions w;
    w.title = "gone";
    w.start_url = "tavrix://localhost/index.html";
    w.navigation = [navigations](std::string_view) {
      ++*navigations;
      return true;
    };
    w.on_load_finished = [loads](std::string_view) { ++*loads; };
    ASSERT_TRUE(app->create_window(std::move(w)));
    // Returns after the first finished load, normally well before the page's 300 ms timer, so the
    // app is destroyed with a navigation still pending.
    ASSERT_TRUE(app->run_until([&] { return loads->load() >= 1; }, tavrix::testing::kGuiLimit));
  }
  // Read after the app's destruction: if the timer fired early, its calls belong to this baseline
  // and do not count as late ones.
  const int seen_loads = loads->load(), seen_navigations = navigations->load();
  // A second app runs the loop past the first page's timer.
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  // The condition is never true, so this just runs the loop for 800 ms, longer than the 300 ms
  // timer.
  h.app->run_until([] { return false; }, std::chrono::milliseconds(800));
  EXPECT_EQ(loads->load(), seen_loads);
  EXPECT_EQ(navigations->load(), seen_navigations);
  // Nor does it reach whatever took the gone app's place in memory.
  for (const auto& uri : h.navigations) EXPECT_EQ(uri.find("next.html"), std::string::npos) << uri;
}

// quit() before run(): the loop, once it runs, takes the exit path at once.
TEST(Webview, QuitBeforeRunEndsTheLoopOnceItRuns) {
  Harness h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  // The request has to be remembered until run() starts; if it were lost, run() would not return
  // and the test would hang. The start callback reports success, so only the earlier quit ends the
  // loop, and the exit callback must run exactly once.
  h.app->quit();
  int exits = 0;
  auto ran = h.app->run([] { return Result<void, std::string>{}; }, [&] { ++exits; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace tavrix::webview
