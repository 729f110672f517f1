#pragma once
// A small loopback HTTP host for the shim's tests: it answers GET /v1/tools
// and POST /v1/tool-calls the way the desktop program's session host does,
// with scripted statuses, bodies and misbehaviours, and records what it got.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrix::shim::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::uint64_t connection = 0;  // which accepted connection carried it
};

struct HostReply {
  enum class Mode {
    normal,        // Content-Length body
    chunked,       // chunked transfer coding, the body in several chunks
    until_close,   // no length; the body ends when the connection closes
    close_early,   // close the connection without answering
    never,         // keep the connection open and never answer
    stall_body,    // send the head and half the body, then nothing more
  };
  unsigned status = 200;
  std::string body;
  Mode mode = Mode::normal;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

using HostHandler = std::function<HostReply(const SeenRequest&)>;

class TestHost {
 public:
  explicit TestHost(HostHandler handler);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  std::uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  std::vector<SeenRequest> requests() const;
  void stop();  // closes the listener and every connection

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A handler that serves a tool list and answers every tool call with
// {"call_id":...,"is_error":false,"result":{"echo":<arguments>}}.
HostHandler echo_host(std::string tools_body, std::string secret);

}  // namespace tavrix::shim::testing
