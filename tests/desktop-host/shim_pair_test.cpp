// The real pair: the tavrix-mcp program as a child, its session's host, and
// the page's side answering through the pending table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "support.hpp"

namespace tavrix::host {
namespace {

using namespace testing;

// The shim with its standard streams on pipes.
class ShimChild {
 public:
  // Both pipes are close-on-exec, so the child keeps just the copies dup2 puts on 0 and 1. If it
  // inherited the write end of its own stdin, closing to_ would never give it an end of input. Its
  // stderr stays the test's own.
  ShimChild(const std::string& url, const std::string& secret_file) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string program = TAVRIX_MCP_PROGRAM;
    // The child gets these three variables and nothing of the test's environment. envp points into
    // these strings, so env_s must not change or go before the spawn.
    std::vector<std::string> env_s{"TAVRIX_HOST_URL=" + url, "TAVRIX_SECRET_FILE=" + secret_file, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {program.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // With the child's ends closed in this process, a read from from_ reports the end once the
    // child is gone.
    to_ = in[1];
    from_ = out[0];
  }
  ~ShimChild() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    // WNOHANG gives 0 while the child still runs, and just then is it killed and reaped; one that
    // has ended is reaped by this first call. After kill() pid_ is -1, which the first test skips,
    // since waitpid(-1) would take any child.
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }

  // Returns after the child is reaped, so by then the kernel has closed its connection to the
  // host.
  void kill() {
    int status = 0;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // One message per line. A pipe may take part of a long line, hence the loop; a failed write is
  // not reported here and shows as a missing answer in next().
  void send(std::string line) {
    line += "\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(to_, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next line, parsed.
  std::optional<json::Value> next(std::chrono::milliseconds limit = 10s) {
    // One deadline for the whole line, so output that trickles in cannot stretch the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before polling: two lines that came in one read are handed out by
      // two calls, the second without waiting.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto v = json::read_strict(std::string_view(buf_).substr(0, nl));
        // The line is dropped even when it did not parse, so the following call starts at the next
        // one.
        buf_.erase(0, nl + 1);
        if (!v) return std::nullopt;
        return std::move(*v);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      // 64 KiB at a time, so the 9 MiB answer of the "big" tool takes at least 144 reads.
      char chunk[1 << 16];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

TEST(ShimPair, ToolsListAndCallsThroughTheHost) {
  rt::Runtime runtime;
  auto pending = std::make_shared<PendingToolCalls>();
  PageEvents page;
  // Declared after the runtime and the page because it is destroyed before them: its emitter holds
  // a plain pointer to the page, and its destructor runs on the runtime.
  Session s(runtime, pending, page, sample_tools());
  const Uuid turn = new_uuid_v4();
  // No CLI runs here, so the test opens the turn itself; outside a turn the host refuses calls.
  s.relay->begin_turn(turn);

  // The page: "echo" gives back its arguments, "fail" fails, "big" answers 9 MiB.
  const std::string big(9 << 20, 'z');
  std::atomic<bool> done{false};
  // The page needs a thread of its own: the test thread blocks in shim.next() until the call is
  // answered.
  std::thread page_thread([&] {
    while (!done.load()) {
      // A short wait, so the loop looks at the done flag about every 100 ms.
      auto ev = page.next(100ms);
      if (!ev) continue;
      const auto& name = ev->at("name").as_string();
      EXPECT_EQ(ev->at("sessionId").as_string(), s.relay->session_id().to_string());
      EXPECT_EQ(ev->at("turnId").as_string(), turn.to_string());
      if (name == "echo") answer_call(*pending, *ev, true, json::Object{{"echo", ev->at("arguments")}});
      else if (name == "fail") answer_call(*pending, *ev, false, json::Object{{"message", "x"}});
      else answer_call(*pending, *ev, true, json::Value(big));
    }
  });

  ShimChild shim(s.proxy->url(), s.proxy->secret_file().string());
  shim.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  auto init = shim.next();
  ASSERT_TRUE(init);
  EXPECT_TRUE(init->at("result").is_object());
  // A notification has no id and gets no reply, so none is read; the next line belongs to id 2.
  shim.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");

  shim.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  auto listed = shim.next();
  ASSERT_TRUE(listed);
  const auto& tools = listed->at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].at("name"), "echo");
  EXPECT_EQ(tools[2].at("description"), "the big tool");

  shim.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":"é"}}})");
  auto echoed = shim.next();
  ASSERT_TRUE(echoed);
  const auto& result = echoed->at("result").as_object();
  EXPECT_FALSE(result.at("isError").as_bool()) << json::write_sorted(*echoed);
  // The page's result travels as JSON text inside a JSON string, hence the escaped quotes.
  // Arguments sent as b, a come back sorted as a, b.
  EXPECT_NE(json::write_sorted(result.at("content")).find(R"(\"a\":\"é\",\"b\":1)"), std::string::npos)
      << json::write_sorted(*echoed);

  shim.send(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"fail","arguments":{}}})");
  auto failed = shim.next();
  ASSERT_TRUE(failed);
  // A tool's failure is an ordinary result marked isError, not a JSON-RPC error, so "result" is
  // present here too.
  EXPECT_TRUE(failed->at("result").at("isError").as_bool()) << json::write_sorted(*failed);
  EXPECT_NE(json::write_sorted(failed->at("result")).find("message"), std::string::npos);

  shim.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"big","arguments":{}}})");
  auto large = shim.next(30s);
  ASSERT_TRUE(large);
  EXPECT_FALSE(large->at("result").at("isError").as_bool());
  // The text can be searched for as it is because a run of z needs no escaping.
  EXPECT_NE(json::write_sorted(large->at("result")).find(big), std::string::npos);

  // A name the session does not have: refused by the host, never seen by the page.
  const auto seen = page.count();
  shim.send(R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"other","arguments":{}}})");
  auto unknown = shim.next();
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->at("result").at("isError").as_bool());
  // count() is the total ever emitted, so the page thread emptying its queue cannot hide an extra
  // event.
  EXPECT_EQ(page.count(), seen);

  // Set before the join, or the page thread would loop for ever.
  done.store(true);
  page_thread.join();
}

// The shim killed while its call waits for the page: the call ends with its
// connection, not when the host's 30 s run out; its pending entry goes, the
// page's late answer is stale, and the next shim's calls go through.
TEST(ShimPair, AShimKilledDuringACallLeavesNothingWaiting) {
  rt::Runtime runtime;
  auto pending = std::make_shared<PendingToolCalls>();
  PageEvents page;
  Session s(runtime, pending, page, sample_tools());
  s.relay->begin_turn(new_uuid_v4());
  // Leaves the tool call unanswered on purpose: it returns once the call is written, with the
  // reply still to be read. An ASSERT in here ends the lambda, not the test.
  auto start = [&](ShimChild& shim) {
    shim.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    ASSERT_TRUE(shim.next());
    shim.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    shim.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"n":1}}})");
  };

  ShimChild shim(s.proxy->url(), s.proxy->secret_file().string());
  start(shim);
  // Waiting for the event proves the call got as far as the page; a kill before that could hit a
  // shim that had not sent it.
  auto call = page.next();
  ASSERT_TRUE(call);
  EXPECT_EQ(pending->size(), 1u);
  shim.kill();
  const auto until = std::chrono::steady_clock::now() + 10s;  // a hang guard, well below the 30 s limit
  while (pending->size() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pending->size(), 0u) << "the killed shim's call still waits for the page";
  EXPECT_FALSE(answer_call(*pending, *call, true, "late"));

  // Same address, same secret file and same turn: the killed shim must not have used up any of
  // them.
  ShimChild next(s.proxy->url(), s.proxy->secret_file().string());
  start(next);
  auto again = page.next();
  ASSERT_TRUE(again);
  ASSERT_TRUE(answer_call(*pending, *again, true, json::Object{{"ok", 2}}));
  auto answered = next.next();
  ASSERT_TRUE(answered);
  EXPECT_FALSE(answered->at("result").at("isError").as_bool()) << json::write_sorted(*answered);
  // The call cut off by the kill counts as well: one from each shim makes 2.
  EXPECT_EQ(s.relay->active_turn()->tool_calls, 2u);
}

}  // namespace
}  // namespace tavrix::host
