// The login task against fake CLIs: its events, its time limit, cancelling
// it, and the process tree it leaves behind (none).

#include <signal.h>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/bridge/login.hpp"
#include "tavrix/common/json.hpp"
#include "tavrix/process/signals.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace {

using namespace tavrix::bridge;
using namespace std::chrono_literals;
namespace rt = tavrix::rt;
using bridge_test::FakeClis;

// Runs while the program's globals are set up, before the first test. With SIGPIPE ignored,
// writing to a pipe whose reader is gone returns an error and does not kill the test program. The
// comma expression only turns the call into an initial value.
const bool sigpipe_ignored = (tavrix::process::ignore_sigpipe(), true);

// Collects what the login task emits. The mutex guards both lists, since the task and the test may
// use them from different threads, and one lock covers both pushes, so a name and its payload
// share an index.
class Events {
 public:
  // The returned function holds a bare pointer to this object, so the object must outlive every
  // login that was given it.
  LoginEmitter emitter() {
    return [this](std::string_view name, std::string payload) {
      std::lock_guard lock(mu_);
      names_.emplace_back(name);
      payloads_.push_back(std::move(payload));
      cv_.notify_all();
    };
  }
  // Waits (bounded, generously) for at least n events.
  std::vector<std::string> wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    // The test thread sleeps here and drives no loop, so new events must come from another thread.
    // If the time runs out the list is returned as it is; callers notice by its size or content.
    // It may also hold more than n events.
    cv_.wait_for(lock, 30s, [&] { return payloads_.size() >= n; });
    return payloads_;
  }
  std::vector<std::string> now() {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> names_;
  std::vector<std::string> payloads_;
};

// The process writes its pid at a time of its own, so the file is polled. The closing line feed
// shows the number is complete: "123" could be the first part of "12345". The result stays 0 if
// that never happens, and callers rule this out before they use it as a pid.
int read_pid(const std::filesystem::path& file) {
  int pid = 0;
  bridge_test::eventually([&] {
    std::string text = bridge_test::read_file(file);
    if (text.empty() || text.back() != '\n') return false;
    pid = std::stoi(text);
    return true;
  });
  return pid;
}

// The common path of these tests: opts() points a fake CLI at a recording, start() launches the
// login and returns its id, the task reports into events_, and the test compares the payloads
// built for that id. The registry keeps the entry needed for cancelling.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sigpipe_ignored);
    const auto dir = clis_.recordings();
    // The arguments after the name are the recorded standard output, standard error and exit code.
    bridge_test::write_fixture(dir, "coloured-url-and-code",
                               "Opening...\n\x1b[1;32mVisit https://login.example/device.\x1b[0m Enter (ABCD-1234)\n", "", 0);
    bridge_test::write_fixture(dir, "code-on-a-later-line", "Visit https://login.example/device\ncode ABCD-1234\n", "",
                               0);
    bridge_test::write_fixture(dir, "no-url", "Already logged in.\n", "", 0);
    bridge_test::write_fixture(dir, "http-only", "", "Open http://localhost:1455/start to sign in.\n", 0);
    bridge_test::write_fixture(dir, "http-only-waits", "Open http://localhost:1455/start to sign in.\n", "", 124);
    // The second line has 5000 characters: past the cap of 1000 that one case sets, but far below
    // the 8 MiB the others use.
    bridge_test::write_fixture(dir, "long-line", "https://login.example/device\n" + std::string(5000, 'x') + "\n", "", 0);
    std::string noise;
    // These lines add up to 348,890 bytes, more than a pipe usually holds (64 KiB on Linux). If
    // nobody drained the pipe, the fake would block while writing and never reach its exit.
    for (int i = 0; i < 20000; ++i) noise += "filler line " + std::to_string(i) + "\n";
    bridge_test::write_fixture(dir, "invalid-utf8-then-url", "\xff\xfe\nhttps://login.example/late\n" + noise, "", 0);
  }

  LoginOptions opts(EnvPairs extra = {}) {
    LoginOptions o;
    o.env = clis_.env(std::move(extra));
    return o;
  }

  // Blocks only until the login has started; the task then goes on by itself. A failure is
  // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and the
  // caller gets an empty id.
  std::string start(const std::string& provider, LoginOptions o) {
    auto r = runtime_.block_on(cli_login_start(registry_, events_.emitter(), provider, std::move(o)));
    EXPECT_TRUE(r.ok());
    if (!r) return {};
    auto v = tavrix::json::read_strict(*r);
    EXPECT_TRUE(v.ok());
    return std::string(v->at("loginId").as_string());
  }

  // Takes only text that is a valid UUID, because the parsed result is used without a check.
  static tavrix::Uuid uuid(const std::string& s) { return *tavrix::parse_uuid(s); }

  FakeClis clis_;
  LoginRegistry registry_;
  Events events_;
  // Members are destroyed in reverse order, so the runtime goes first, while the events, the
  // registry and the fake CLIs that its tasks work with still exist. Keep it last.
  rt::Runtime runtime_;
};

TEST_F(Login, EventsOfLoginsThatEndByThemselves) {
  struct Case {
    std::string name;
    std::string provider;
    EnvPairs commands;
    std::size_t line_cap;
    // The payloads contain the login id, which is known only after the start, so each case gives a
    // function that builds its list. Lambdas without captures convert to this pointer type.
    std::vector<std::string> (*want)(const tavrix::Uuid&);
  };
  const std::vector<Case> cases = {
      {"coloured URL with a period, code in parentheses", "claude", {{"FAKE_CLI_LOGIN", "coloured-url-and-code"}},
       std::size_t{8} << 20,
       [](const tavrix::Uuid& id) {
         return std::vector{login_url_payload(id, "https://login.example/device"), login_code_payload(id, "ABCD-1234"),
                            login_done_payload(id)};
       }},
      {"a code printed after the URL's line is not sent", "codex", {{"FAKE_CLI_LOGIN", "code-on-a-later-line"}},
       std::size_t{8} << 20,
       [](const tavrix::Uuid& id) {
         return std::vector{login_url_payload(id, "https://login.example/device"), login_done_payload(id)};
       }},
      {"an http-only address is still sent", "codex", {{"FAKE_CLI_LOGIN", "http-only"}}, std::size_t{8} << 20,
       [](const tavrix::Uuid& id) {
         return std::vector{login_url_payload(id, "http://localhost:1455/start"), login_done_payload(id)};
       }},
      {"exit 0 without a URL", "claude", {{"FAKE_CLI_LOGIN", "no-url"}}, std::size_t{8} << 20,
       [](const tavrix::Uuid& id) { return std::vector{login_done_payload(id)}; }},
      {"recorded failure (missing home folder)", "codex", {{"FAKE_CLI_LOGIN", "codex-login-missing-codex-home"}},
       std::size_t{8} << 20,
       [](const tavrix::Uuid& id) { return std::vector{login_error_payload(id, "login_failed")}; }},
      {"a line past its cap fails the login", "claude", {{"FAKE_CLI_LOGIN", "long-line"}}, 1000,
       [](const tavrix::Uuid& id) {
         // The address is on a line of its own before the long one, so it has already gone out
         // when the cap is passed and the failure follows it.
         return std::vector{login_url_payload(id, "https://login.example/device"),
                            login_error_payload(id, "login_failed")};
       }},
      {"after invalid UTF-8 the pipe is drained but not read", "claude", {{"FAKE_CLI_LOGIN", "invalid-utf8-then-url"}},
       std::size_t{8} << 20, [](const tavrix::Uuid& id) { return std::vector{login_done_payload(id)}; }},
  };
  // The event list is shared by all cases, so each one looks only at what came after the earlier
  // ones: the first case gives three events, and the second starts at index 3 and waits for a
  // total of five.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginOptions o = opts(c.commands);
    o.line_cap = c.line_cap;
    const std::string id = start(c.provider, o);
    ASSERT_FALSE(id.empty());
    const auto want = c.want(uuid(id));
    auto got = events_.wait_for(seen + want.size());
    // Nothing more comes once the task has finished.
    ASSERT_TRUE(bridge_test::eventually([&] { return events_.now().size() >= seen + want.size(); }));
    got = events_.now();
    // Compares everything from this case's first event to the end, so an extra event fails the
    // test as well as a missing one.
    EXPECT_EQ(std::vector<std::string>(got.begin() + static_cast<long>(seen), got.end()), want);
    seen = got.size();
  }
  for (const auto& n : events_.names()) EXPECT_EQ(n, "cli://login");
}

TEST_F(Login, TimeLimitKillsTheRecordedLoginAndItsProcessGroup) {
  // Both recorded logins print their URL and then wait for ever.
  const auto pidfile = clis_.dir() / "grandchild.pid";
  // No login recording is chosen here, so the fake plays its default one for codex. The extra
  // variable makes it start a further process and write that pid to the file.
  LoginOptions o = opts({{"FAKE_CLI_GRANDCHILD", pidfile.string()}});
  // Long enough for a loaded machine to start the fake and print; the http
  // address may wait for the https one as long as it takes.
  o.limit = 2s;
  // Far beyond the two-second limit, so the http address cannot go out by itself and the first
  // event has to be the https one.
  o.http_settle = 10min;
  const std::string id = start("codex", o);
  const auto got = events_.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  auto url = tavrix::json::read_strict(got[0]);
  ASSERT_TRUE(url.ok());
  // The sign-in URL, not the local server announced on the line before it.
  EXPECT_TRUE(std::string(url->at("url").as_string()).starts_with("https://auth.openai.com/oauth/authorize?"));
  EXPECT_EQ(got[1], login_error_payload(uuid(id), "login_timeout"));
  const int grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  // The fake's own child has to die as well, which killing only the CLI would not achieve. It is
  // polled because a killed process takes a moment to disappear.
  EXPECT_TRUE(bridge_test::eventually([&] { return bridge_test::process_gone(grandchild); }));
}

// This fake prints its address and then stays alive, so the end of its output cannot release the
// held address; only the settle time can. The cancel at the end stops the fake.
TEST_F(Login, HttpAddressIsSentOnceNoHttpsFollows) {
  LoginOptions o = opts({{"FAKE_CLI_LOGIN", "http-only-waits"}});
  o.http_settle = 20ms;
  const std::string id = start("codex", o);
  EXPECT_EQ(events_.wait_for(1), std::vector{login_url_payload(uuid(id), "http://localhost:1455/start")});
  (void)cli_login_cancel(registry_, uuid(id));
}

// Codex announces its local callback server first; the sign-in address may
// come after the http one was held and sent. It still goes out, once.
TEST_F(Login, HttpsAddressAfterTheHeldHttpOneIsSentToo) {
  // A script of its own replaces the fake CLI here, because the test needs a pause between two
  // lines of output.
  const auto bin = clis_.dir() / "late-bin";
  bridge_test::write_file(bin / "codex",
                          "#!/bin/sh\n"
                          "echo 'Starting local login server on http://localhost:1455.'\n"
                          "sleep 0.3\n"
                          "echo 'If your browser did not open, navigate to this URL to authenticate:'\n"
                          "echo\n"
                          "echo 'https://auth.example/oauth/authorize?state=1'\n"
                          "echo 'or https://auth.example/oauth/authorize?state=2'\n");
  std::filesystem::permissions(bin / "codex", std::filesystem::perms::owner_all);
  LoginOptions o;
  // The script's folder comes first so that its codex is the one found; the system folders are
  // there for the script's sleep.
  o.env = EnvPairs{{"HOME", clis_.home().string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}};
  o.http_settle = 20ms;  // runs out well before the https address comes
  const std::string id = start("codex", o);
  const std::string done = login_done_payload(uuid(id));
  // Waits for the closing event and not for a number of events, so any surplus address sent before
  // it shows up in the comparison.
  ASSERT_TRUE(bridge_test::eventually([&] {
    auto now = events_.now();
    return !now.empty() && now.back() == done;
  }));
  // Of the two https addresses only the first is sent, and the http one has lost the period that
  // ended its sentence.
  EXPECT_EQ(events_.now(), (std::vector{login_url_payload(uuid(id), "http://localhost:1455"),
                                        login_url_payload(uuid(id), "https://auth.example/oauth/authorize?state=1"),
                                        done}));
}

// The CLI exits at once with code 0, but the process it started lives on. The end of the CLI must
// not be taken for the end of its group.
TEST_F(Login, ProcessGroupIsKilledAfterDoneToo) {
  const auto pidfile = clis_.dir() / "grandchild.pid";
  const std::string id =
      start("claude", opts({{"FAKE_CLI_LOGIN", "no-url"}, {"FAKE_CLI_GRANDCHILD", pidfile.string()}}));
  EXPECT_EQ(events_.wait_for(1), std::vector{login_done_payload(uuid(id))});
  const int grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(bridge_test::eventually([&] { return bridge_test::process_gone(grandchild); }));
}

TEST_F(Login, CancelStopsTheLoginWithoutAnotherEvent) {
  const auto pidfile = clis_.dir() / "grandchild.pid";
  const std::string id = start("claude", opts({{"FAKE_CLI_GRANDCHILD", pidfile.string()}}));
  // Waiting for the address first makes sure the login is running, and its event already counted,
  // when the cancel comes.
  EXPECT_EQ(events_.wait_for(1),
            std::vector{login_url_payload(uuid(id), "https://claude.ai/oauth/authorize?REDACTED")});
  const int grandchild = read_pid(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_EQ(cli_login_cancel(registry_, uuid(id)), "{}");
  // The entry is gone as soon as the cancel returns, while the processes may take a little longer,
  // hence the polling below.
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_TRUE(bridge_test::eventually([&] { return bridge_test::process_gone(grandchild); }));
  // Let the loop run past the abort; still only the URL event.
  runtime_.block_on(rt::sleep_for(50ms));
  EXPECT_EQ(events_.now().size(), 1u);
}

// A cancel answers the same empty object for an ended login, for one already cancelled and for an
// id that was never registered, so a caller may repeat it freely.
TEST_F(Login, CancelAfterTheEndAndOfUnknownIdsAnswersEmpty) {
  const std::string id = start("claude", opts({{"FAKE_CLI_LOGIN", "no-url"}}));
  events_.wait_for(1);
  // The entry stays after the task ended, until cancelled.
  EXPECT_EQ(registry_.size(), 1u);
  EXPECT_EQ(cli_login_cancel(registry_, uuid(id)), "{}");
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_EQ(cli_login_cancel(registry_, uuid(id)), "{}");
  EXPECT_EQ(cli_login_cancel(registry_, tavrix::new_uuid_v4()), "{}");
  EXPECT_EQ(events_.now().size(), 1u);
}

TEST_F(Login, EndedTaskIgnoresAbort) {
  // The handle of a finished login kills nothing: its child is reaped and
  // the pid may belong to another program.
  auto r = runtime_.block_on(cli_login_start(registry_, events_.emitter(), "claude", opts({{"FAKE_CLI_LOGIN", "no-url"}})));
  ASSERT_TRUE(r.ok());
  events_.wait_for(1);
  // Cancel from another thread than the loop, as the router does.
  std::thread([&] { (void)cli_login_cancel(registry_, uuid(std::string(tavrix::json::read_strict(*r)->at("loginId").as_string()))); })
      .join();
  // Still only the done event: cancelling a finished login does not add a second closing event.
  EXPECT_EQ(events_.now().size(), 1u);
}

// Both logins print their address and then wait, so each gives exactly one event. The registry
// goes by login and not by provider, or the second start would replace the first entry.
TEST_F(Login, TwoLoginsOfOneProviderAreIndependent) {
  const std::string a = start("claude", opts());
  const std::string b = start("claude", opts());
  EXPECT_NE(a, b);
  events_.wait_for(2);
  EXPECT_EQ(registry_.size(), 2u);
  (void)cli_login_cancel(registry_, uuid(a));
  (void)cli_login_cancel(registry_, uuid(b));
  EXPECT_EQ(events_.now().size(), 2u);
}

TEST_F(Login, StartErrors) {
  bridge_test::TempDir t;
  // The file may be executed, so the search accepts it, but its content is no loadable program and
  // the start itself fails. The literal is split because the E would otherwise be read as a hex
  // digit.
  bridge_test::write_file(t / "bad/claude", "\x7f" "ELF not really");
  std::filesystem::permissions(t / "bad/claude", std::filesystem::perms::owner_all);
  struct Case {
    std::string name;
    std::string provider;
    EnvPairs env;
    std::string code;
    std::string message_start;
  };
  const Case cases[] = {
      {"unknown provider", "gemini", clis_.env(), "invalid_arguments", "unknown provider \"gemini\""},
      {"not installed", "codex", {{"HOME", t.path().string()}, {"PATH", (t / "none").string()}}, "cli_not_installed",
       "CLI not found"},
      {"cannot start", "claude", {{"HOME", t.path().string()}, {"PATH", (t / "bad").string()}}, "cli_crashed",
       "could not start the CLI login: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginOptions o;
    o.env = c.env;
    auto r = runtime_.block_on(cli_login_start(registry_, events_.emitter(), c.provider, o));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    // Only the beginning is fixed; for a CLI that cannot be started, a reason follows the colon.
    EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
  }
  // A start that fails reports through its result alone: it leaves no registry entry behind and
  // sends no event.
  EXPECT_EQ(registry_.size(), 0u);
  EXPECT_TRUE(events_.now().empty());
}

}  // namespace
