#pragma once
// A child process spoken to in lines over its standard streams, blocking, as
// a CLI speaks to its MCP server; and the MCP exchanges the benchmarks time
// through `tavrix-mcp`. Header-only: bench programs include it directly.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavrix::bench {

class LineChild {
 public:
  // `argv` starts with the program; `env` is its whole environment.
  LineChild(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    envp.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv.at(0).c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) fail(("cannot start " + argv[0]).c_str());
  }
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;
  // Closing its input ends it, as end of input ends a CLI or the shim.
  ~LineChild() {
    ::close(to_);
    ::close(from_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    for (std::size_t done = 0; done < l.size();) {
      const ssize_t n = ::write(to_, l.data() + done, l.size() - done);
      if (n <= 0) fail("write to child");
      done += static_cast<std::size_t>(n);
    }
  }

  std::string next() {
    for (;;) {
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) fail("child output ended");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid() const { return pid_; }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::fprintf(stderr, "line child: %s\n", what);
    std::exit(1);
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::size_t scanned_ = 0;
};

// The MCP start of a session with `tavrix-mcp`: initialize, initialized,
// tools/list (the answers are not looked at).
inline void mcp_handshake(LineChild& shim) {
  shim.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
  shim.next();
  shim.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  shim.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  shim.next();
}

// One tools/call of the tool "echo" with JSON-RPC id `id`: its round trip in
// microseconds, or a negative value when the answer is not a success.
inline double timed_echo_call(LineChild& shim, long id) {
  const std::string req = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                          R"(,"method":"tools/call","params":{"name":"echo","arguments":{"n":1,"text":"hello"}}})";
  const auto t0 = std::chrono::steady_clock::now();
  shim.send(req);
  const std::string line = shim.next();
  const auto t1 = std::chrono::steady_clock::now();
  if (line.find("\"isError\":false") == std::string::npos) {
    std::fprintf(stderr, "tool call failed: %s\n", line.c_str());
    return -1;
  }
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace tavrix::bench
