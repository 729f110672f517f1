#pragma once
// Helpers for the desktop host's tests: a runtime with a session's relay and
// loopback host, a stand-in for the web application that sees each
// "cli://tool-call" and answers through the pending table, and a raw
// loopback HTTP client that sends exact bytes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tavrix/common/json.hpp"
#include "tavrix/host/pending_tool_calls.hpp"
#include "tavrix/host/proxy_server.hpp"
#include "tavrix/host/relay.hpp"
#include "tavrix/host/tool_call.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::host::testing {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed at the end.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The events the host emitted, as the page would see them.
class PageEvents {
 public:
  ToolCallEmitter emitter();
  // The next "cli://tool-call" payload, parsed; nullopt after `limit`.
  std::optional<json::Value> next(std::chrono::milliseconds limit = 5s);
  std::size_t count() const;
  void fail_emits(bool fail) { fail_.store(fail); }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<json::Value> events_;
  std::size_t total_ = 0;
  std::atomic<bool> fail_{false};
};

// Answers the page's side: `cli_tool_result` for a payload.
bool answer_call(PendingToolCalls& pending, const json::Value& payload, bool ok, json::Value result);

// One session's relay and host on a runtime of its own.
struct Session {
  explicit Session(rt::Runtime& runtime, std::shared_ptr<PendingToolCalls> pending, PageEvents& page,
                   json::Array tools, ProxyOptions options = {},
                   std::chrono::steady_clock::duration call_timeout = kToolCallTimeout);
  ~Session();

  rt::Runtime& runtime;
  TempFolder folder;
  std::shared_ptr<ToolRelay> relay;
  std::optional<ProxyHandle> proxy;
  std::string secret;
  std::uint16_t port = 0;

  void abort();
  bool stop(std::chrono::steady_clock::duration grace);
  void wait_stopped();
};

json::Array sample_tools();  // "echo", "fail", "big"

// Until `done` holds; `limit` only guards against a hang.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The page never answers: every tool call is refused as unavailable.
class RefusingSink final : public ToolCallSink {
 public:
  Task<ToolReply> forward_call(ToolCallRequest) override { co_return tool_error_reply("mcp_unavailable"); }
};

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string connection;
  std::string body;
  bool access_control = false;  // any Access-Control-* header
};

// A blocking loopback client for exact request bytes, with time limits.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port);
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends everything it can; false when the peer stopped taking bytes.
  bool send(std::string_view bytes);
  // One whole answer, or nullopt when the connection ends or `limit` passes first.
  std::optional<Answer> read_answer(std::chrono::milliseconds limit = 5s, bool to_head = false);
  // True when the peer closes (cleanly, or with a reset) within `limit`
  // and sends nothing more.
  bool closed_within(std::chrono::milliseconds limit, bool* reset = nullptr);
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// Whether a connect to the port is refused.
bool port_refuses(std::uint16_t port);

// GET /v1/tools and POST /v1/tool-calls bytes.
std::string get_request(std::string_view target, std::string_view secret, std::string_view extra = {});
std::string post_request(std::string_view target, std::string_view secret, std::string_view body,
                         std::string_view extra = {});

}  // namespace tavrix::host::testing
