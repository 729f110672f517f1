// The real tavrix-mcp program as a child process: command line, environment,
// exit codes, standard-error texts and the streams.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "test_host.hpp"

namespace tavrix::shim {
namespace {

struct Outcome {
  int exit_code = -1;  // -1: killed by a signal
  std::string out;
  std::string err;
};

// Runs the program with exactly `env`, writes `input` and closes its
// standard input, reads both outputs to their end.
struct RunOptions {
  // Closes the reading end before any input is written, so the program's first answer meets a
  // broken pipe.
  bool close_stdout_first = false;
  bool nonblocking_streams = false;  // as a parent sharing its pipes might leave them
};

// Starts the program with pipes for its three standard streams, feeds and drains them in one poll
// loop, and collects the exit status after both outputs have ended. The environment is replaced,
// not extended, so nothing set for the test run leaks in.
Outcome run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const std::string& input, RunOptions opts = {}) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the test's own ends out of the child. If the child inherited in[1], it
  // would hold its own input open and never see the end of it. The copies made by dup2 do not
  // carry the flag, so streams 0, 1 and 2 stay open.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // O_NONBLOCK belongs to the open pipe end and not to the descriptor number, so setting it here
  // also affects the copies the child receives.
  if (opts.nonblocking_streams) {
    ::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<std::string> argv_s{TAVRIX_MCP_PROGRAM};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_s is complete; adding a string later could move the
  // others and leave these dangling. The environment below is built in the same order.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  // The test gives up the child's ends right after the spawn. While it still held a writing end of
  // out or err, reading that pipe would never reach its end.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (opts.nonblocking_streams) {
    // Give the program time to find its input empty before anything arrives.
    ::usleep(50'000);
  }
  if (opts.close_stdout_first) {
    ::close(out[0]);
    out[0] = -1;
  }

  // Feed and drain together so neither side can fill a pipe and stall.
  Outcome o;
  // Counts the bytes already accepted, since a write may take only part. SIGPIPE is ignored
  // because a program that exits without reading its input would otherwise kill the test at the
  // next write instead of making the write fail.
  std::size_t written = 0;
  ::signal(SIGPIPE, SIG_IGN);
  int fds[3] = {in[1], out[0], err[0]};
  if (input.empty()) {
    ::close(in[1]);
    fds[0] = -1;
  }
  while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
    // poll skips negative descriptors and reports nothing for them, so a stream set to -1 drops
    // out without rebuilding the array.
    pollfd p[3] = {{fds[0], POLLOUT, 0}, {fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
    ::poll(p, 3, -1);
    // Any event counts, not just POLLOUT: when the reader is gone poll reports an error, and the
    // failing write then leads to the close below.
    if (fds[0] >= 0 && p[0].revents) {
      ssize_t n = ::write(fds[0], input.data() + written, std::min<std::size_t>(65536, input.size() - written));
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing is what tells the program that its input has ended, so it happens on completion as
      // well as on failure.
      if (n < 0 || written == input.size()) {
        ::close(fds[0]);
        fds[0] = -1;
      }
    }
    for (int i = 1; i < 3; ++i) {
      if (fds[i] >= 0 && p[i].revents) {
        char buf[65536];
        ssize_t n = ::read(fds[i], buf, sizeof buf);
        // Zero is the end of the stream and a negative value an error; both finish this output.
        if (n <= 0) {
          ::close(fds[i]);
          fds[i] = -1;
        } else {
          (i == 1 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal leaves -1, which no normal exit can produce, as exit codes run from 0 to
  // 255.
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

class ShimProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tavrix-mcp-test-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    secret_file_ = (dir_ / "secret").string();
    // The line ending is not part of secret_, so runs that reach the host also depend on the
    // program trimming the file.
    std::ofstream(secret_file_, std::ios::binary) << secret_ << "\r\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string secret_ = std::string(64, 'c');
  std::string secret_file_;
};

TEST_F(ShimProgram, VersionComesFirstAndOnlyAsTheFirstArgument) {
  // The empty environment shows that the version is printed before any configuration is looked at.
  auto v = run_program({"--version"}, {}, "");
  EXPECT_EQ(v.exit_code, 0);
  EXPECT_EQ(v.out, "tavrix-mcp 0.1.0\n");
  EXPECT_EQ(v.err, "");
  // With another argument in front, --version has no effect: the program goes on to its
  // configuration and fails there for want of a secret.
  auto later = run_program({"--help", "--version"}, {}, "");
  EXPECT_EQ(later.exit_code, 1);
  EXPECT_EQ(later.out, "");
  EXPECT_EQ(later.err, "secret_unavailable\n");
}

TEST_F(ShimProgram, ConfigurationFailuresHaveFixedTexts) {
  std::ofstream(dir_ / "blank") << " \n";
  std::ofstream(dir_ / "two-lines") << "abc\ndef\n";
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::string good_url = "http://127.0.0.1:9";
  // The second row has both settings wrong and reports only the secret. The two-line file is
  // refused for its inner line break, and /dev/zero must be refused rather than read for ever.
  const Case cases[] = {
      {{}, "secret_unavailable\n"},
      {{{"TAVRIX_HOST_URL", "nonsense"}}, "secret_unavailable\n"},
      {{{"TAVRIX_SECRET_FILE", (dir_ / "nope").string()}, {"TAVRIX_HOST_URL", good_url}}, "secret_unavailable\n"},
      {{{"TAVRIX_SECRET_FILE", (dir_ / "blank").string()}, {"TAVRIX_HOST_URL", good_url}}, "secret_unavailable\n"},
      {{{"TAVRIX_SECRET_FILE", (dir_ / "two-lines").string()}, {"TAVRIX_HOST_URL", good_url}}, "secret_unavailable\n"},
      {{{"TAVRIX_SECRET_FILE", "/dev/zero"}, {"TAVRIX_HOST_URL", good_url}}, "secret_unavailable\n"},
      {{{"TAVRIX_SECRET_FILE", secret_file_}}, "host_url_invalid\n"},
      {{{"TAVRIX_SECRET_FILE", secret_file_}, {"TAVRIX_HOST_URL", "http://localhost:9"}}, "host_url_invalid\n"},
      {{{"TAVRIX_SECRET_FILE", secret_file_}, {"TAVRIX_HOST_URL", "http://127.0.0.1:65536"}}, "host_url_invalid\n"},
  };
  for (const Case& c : cases) {
    // A valid request is waiting on the input, so the empty output below proves that nothing is
    // served after a configuration failure.
    auto o = run_program({}, c.env, R"({"id":1,"method":"ping"})" "\n");
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

TEST_F(ShimProgram, ServesUntilEndOfInputAndCallsTheHost) {
  testing::TestHost host(testing::echo_host(
      R"([{"name":"echo","description":"Echoes","input_schema":{"type":"object"}}])", secret_));
  // A proxy in the environment must not be used for the loopback host.
  auto o = run_program({}, {{"TAVRIX_SECRET_FILE", secret_file_}, {"TAVRIX_HOST_URL", host.url() + "/"},
                            {"http_proxy", "http://127.0.0.1:1"}, {"HTTP_PROXY", "http://127.0.0.1:1"},
                            {"ALL_PROXY", "http://127.0.0.1:1"}},
                       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})" "\n"
                       R"({"method":"notifications/initialized"})" "\n"
                       R"({"id":2,"method":"tools/list"})" "\n"
                       R"({"id":3,"method":"tools/call","params":{"name":"echo","arguments":{"q":1}}})");
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(o.err, "");
  // Four messages give three lines, since the notification gets no answer. The last request has no
  // line break after it and is still answered at the end of the input.
  EXPECT_EQ(o.out,
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"tavrix","version":"0.1.0"}}})" "\n"
            R"({"id":2,"jsonrpc":"2.0","result":{"tools":[{"_meta":{"anthropic/alwaysLoad":true},"description":"Echoes","inputSchema":{"type":"object"},"name":"echo"}]}})" "\n"
            R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"{\"echo\":{\"q\":1}}","type":"text"}],"isError":false}})" "\n");
  // Only tools/list and tools/call reach the host; initialize is answered by the program itself.
  EXPECT_EQ(host.requests().size(), 2u);
}

TEST_F(ShimProgram, AClosedStandardOutputEndsWithOneNotASignal) {
  auto o = run_program({}, {{"TAVRIX_SECRET_FILE", secret_file_}, {"TAVRIX_HOST_URL", "http://127.0.0.1:9"}},
                       R"({"id":1,"method":"ping"})" "\n", {.close_stdout_first = true});
  // Had SIGPIPE killed the program, the exit code would be -1 here.
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(o.err, "");
}

TEST_F(ShimProgram, NonBlockingInheritedStreamsAreWaitedOn) {
  // Enough output to fill the pipe while the test is not yet reading it.
  std::string input;
  // An answer such as {"id":0,"jsonrpc":"2.0","result":{}} takes 36 bytes with its line break plus
  // the digits of the id, about 78,900 bytes for 2000 of them. That is more than the 65,536 a
  // Linux pipe usually holds.
  for (int i = 0; i < 2000; ++i) input += R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})" "\n";
  auto o = run_program({}, {{"TAVRIX_SECRET_FILE", secret_file_}, {"TAVRIX_HOST_URL", "http://127.0.0.1:9"}},
                       input, {.nonblocking_streams = true});
  EXPECT_EQ(o.exit_code, 0);
  // One line break per ping: a program that gave up or dropped output when the pipe was full would
  // come out short.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2000);
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace tavrix::shim
