// The chat child: line framing and limits, the standard-error tail, input
// lines, and stopping it. Children are real shells printing exact bytes.

#include <signal.h>

#include <cerrno>
#include <memory>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/bridge/cli_process.hpp"
#include "tavrix/process/signals.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace {

using namespace tavrix::bridge;
using namespace std::chrono_literals;
namespace rt = tavrix::rt;

// Runs during static initialisation, before any test. Without it, writing to a child that has
// closed its input would end the test program by signal instead of returning an error. The comma
// expression only turns the call into a value.
const bool sigpipe_ignored = (tavrix::process::ignore_sigpipe(), true);

// Describes a child that runs one shell script. The inherited environment is replaced by a bare
// PATH, so results do not depend on the machine's variables. The default line limit is 16 × 2^20 =
// 16,777,216 bytes.
CliSpawnSpec shell(std::string script, std::uint64_t max_line = std::uint64_t{16} << 20) {
  CliSpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.cwd = std::filesystem::temp_directory_path();
  spec.max_line = max_line;
  spec.inherited = EnvPairs{{"PATH", "/usr/bin:/bin"}};
  return spec;
}

// Takes lines until the stream reports its end with nullopt. The task holds p by reference, so the
// process must outlive it; callers ensure this by blocking on the task.
rt::Task<std::vector<std::string>> all_lines(CliProcess& p) {
  std::vector<std::string> out;
  while (auto line = co_await next_output_line(p)) out.push_back(std::move(*line));
  co_return out;
}

// The runtime belongs to the fixture and is destroyed after the test body, so a process declared
// in a test goes while its executor still exists.
class ChatChild : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sigpipe_ignored); }
  CliProcess spawn(CliSpawnSpec spec) {
    auto p = spawn_cli(runtime_.executor(), spec);
    EXPECT_TRUE(p.ok());
    return std::move(p).value();
  }
  // The text lands inside single quotes in the script, so it must not contain one. printf
  // interprets the backslash escapes, which is why the table doubles them.
  std::vector<std::string> lines_of(const std::string& printf_arg, std::uint64_t max_line) {
    CliProcess p = spawn(shell("printf '" + printf_arg + "'", max_line));
    return runtime_.block_on(all_lines(p));
  }
  rt::Runtime runtime_;
};

TEST_F(ChatChild, LineFramingAndLimit) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    std::string out;  // printf format
    std::uint64_t max_line;
    V want;
  };
  const std::uint64_t big = std::uint64_t{16} << 20;
  // The limit counts the line without its ending. With a limit of 4, "abcd\r\n" passes because the
  // CR belongs to the ending, but in "abcd\rX\n" the CR is content and the line is 6 bytes long.
  // An over-long line is dropped up to its line feed and the next one arrives normally.
  const Case cases[] = {
      {"CR LF and LF", "a\\r\\nb\\n", big, V{"a", "b"}},
      {"only one CR is removed", "a\\r\\r\\n", big, V{"a\r"}},
      {"empty lines", "\\n\\n", big, V{"", ""}},
      {"last line without a line feed", "x\\ny", big, V{"x", "y"}},
      {"nothing after the last line feed", "x\\n", big, V{"x"}},
      {"exactly the limit", "abcd\\n", 4, V{"abcd"}},
      {"over the limit is skipped whole", "abcde\\nok\\n", 4, V{"ok"}},
      {"CR past the limit is removed", "abcd\\r\\n", 4, V{"abcd"}},
      {"CR then more is over the limit", "abcd\\rX\\nok\\n", 4, V{"ok"}},
      {"short line with CR", "abc\\r\\n", 4, V{"abc"}},
      {"over-long last line without line feed", "ok\\nabcdef", 4, V{"ok"}},
      {"invalid UTF-8 becomes U+FFFD", "a\\377b\\n", big, V{"a\xef\xbf\xbd" "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(c.out, c.max_line), c.want);
  }
}

TEST_F(ChatChild, LineLongerThanOneReadArrivesWhole) {
  // This exceeds the usual 65,536-byte capacity of a Linux pipe, so the line has to be put
  // together from several reads.
  CliProcess p = spawn(shell("head -c 100000 /dev/zero | tr '\\0' 'x'; printf '\\nend\\n'"));
  auto lines = runtime_.block_on(all_lines(p));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(100000, 'x'));
  EXPECT_EQ(lines[1], "end");
}

TEST_F(ChatChild, SlowReaderLosesNoLine) {
  // Far more than the queue holds: the child blocks until lines are taken.
  CliProcess p = spawn(shell("i=0; while [ $i -lt 2000 ]; do echo line$i; i=$((i+1)); done"));
  // Lets the child run ahead and fill the queue before anyone takes a line.
  runtime_.block_on(rt::sleep_for(50ms));
  auto lines = runtime_.block_on(all_lines(p));
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front(), "line0");
  EXPECT_EQ(lines.back(), "line1999");
}

TEST_F(ChatChild, StderrTailKeepsTheLastBytes) {
  // Each number takes 10 bytes with its line feed, 70,000 in all. The total must stay above
  // kStderrTailBytes, or the substr below would start from a wrapped-around position.
  CliProcess p = spawn(shell("i=0; while [ $i -lt 7000 ]; do printf '%09d\\n' $i >&2; i=$((i+1)); done; echo done"));
  auto lines = runtime_.block_on(all_lines(p));
  EXPECT_EQ(lines, std::vector<std::string>{"done"});
  // The tail is complete once the child has ended and its pipe is drained.
  ASSERT_TRUE(bridge_test::eventually([&] {
    const std::string t = stderr_tail_text(p);
    return t.size() == kStderrTailBytes && t.ends_with("000006999\n");
  }));
  const std::string tail = stderr_tail_text(p);
  std::string want;
  for (int i = 0; i < 7000; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%09d\n", i);
    want += buf;
  }
  EXPECT_EQ(tail, want.substr(want.size() - kStderrTailBytes));
}

TEST_F(ChatChild, InputLinesReachTheChildUntilItsInputIsClosed) {
  CliProcess p = spawn(shell("while IFS= read -r l; do echo \"got:$l\"; done; echo eof"));
  auto r = runtime_.block_on(write_stdin_line(p, "first"));
  ASSERT_TRUE(r.ok());
  // The line feed inside the text is passed on as it is, so the child reads two lines from this
  // one write.
  r = runtime_.block_on(write_stdin_line(p, "two\nlines"));
  ASSERT_TRUE(r.ok());
  // Lines already accepted still reach the child, which then sees end of input and prints eof. The
  // later write is refused on this side.
  close_stdin(p);
  r = runtime_.block_on(write_stdin_line(p, "late"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StdinErrorKind::broken_pipe);
  EXPECT_EQ(r.error().text, "child stdin is closed");
  EXPECT_EQ(runtime_.block_on(all_lines(p)), (std::vector<std::string>{"got:first", "got:two", "got:lines", "eof"}));
}

TEST_F(ChatChild, WriteToAChildThatStoppedReadingIsABrokenPipe) {
  // The shell closes its input before printing, so reading "closed" proves that the write below
  // comes after the close. The sleep keeps the child alive, so the error is not caused by its
  // exit.
  CliProcess p = spawn(shell("exec 0<&-; echo closed; sleep 5"));
  EXPECT_EQ(runtime_.block_on(next_output_line(p)), std::optional<std::string>("closed"));
  auto r = runtime_.block_on(write_stdin_line(p, "hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StdinErrorKind::broken_pipe);
}

TEST_F(ChatChild, ExitByItselfThenEveryLineThenNone) {
  CliProcess p = spawn(shell("echo a; echo b"));
  // The exit is seen before any line is taken, so the output must survive the end of the process.
  ASSERT_TRUE(bridge_test::eventually([&] { return !is_running(p); }));
  EXPECT_EQ(runtime_.block_on(all_lines(p)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(runtime_.block_on(next_output_line(p)), std::nullopt);
  kill_process(p);  // after the exit was seen: nothing to do, no failure
}

TEST_F(ChatChild, KillStopsTheWholeProcessGroup) {
  // A launcher that runs the real program as its own child, like the Codex
  // npm script on older Node.
  CliProcess p = spawn(shell("sleep 1000 & echo $!; wait"));
  // The script prints the process id of its background sleep. A non-interactive shell leaves that
  // job in its own process group, so a kill of the group reaches both.
  auto pid_line = runtime_.block_on(next_output_line(p));
  ASSERT_TRUE(pid_line);
  const int grandchild = std::stoi(*pid_line);
  EXPECT_TRUE(is_running(p));
  kill_process(p);
  // A repeated kill must do no harm.
  kill_process(p);
  // The sleep inherited the output pipe and would hold it open if only the shell had died.
  EXPECT_EQ(runtime_.block_on(next_output_line(p)), std::nullopt);
  EXPECT_TRUE(bridge_test::eventually([&] { return !is_running(p); }));
  EXPECT_TRUE(bridge_test::eventually([&] { return bridge_test::process_gone(grandchild); }));
}

TEST_F(ChatChild, DroppingTheProcessKillsItsWholeGroup) {
  int grandchild = 0;
  {
    CliProcess p = spawn(shell("sleep 1000 & echo $!; wait"));
    auto pid_line = runtime_.block_on(next_output_line(p));
    ASSERT_TRUE(pid_line);
    grandchild = std::stoi(*pid_line);
  }
  EXPECT_TRUE(bridge_test::eventually([&] { return bridge_test::process_gone(grandchild); }));
}

// Awaiting the readers' group awaits the killed process too: once it ends,
// the child is reaped and its group id is gone, so a caller that waited (the
// exit) leaves no process behind.
TEST_F(ChatChild, AProcessDroppedInAGroupIsReapedBeforeTheGroupEnds) {
  auto group = std::make_shared<rt::TaskGroup>(runtime_.executor());
  // exec puts sleep in the shell's place, so the group has a single member and its id is the
  // child's pid.
  CliSpawnSpec spec = shell("echo up; exec sleep 1000");
  spec.start_task = in_group(group);
  int pid = -1;
  {
    CliProcess p = spawn(spec);
    EXPECT_EQ(runtime_.block_on(next_output_line(p)), std::optional<std::string>("up"));
    pid = p.pid();
  }
  ASSERT_GT(pid, 0);
  auto waited = runtime_.block_on(group->wait());
  EXPECT_TRUE(waited.ok());
  errno = 0;
  // Signal 0 only tests whether the group exists. An ended child that nobody has reaped would
  // still count, so ESRCH shows that it was reaped as well.
  EXPECT_EQ(::kill(-pid, 0), -1) << "the group of a dropped process outlived its task group";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChatChild, GroupThatOutlivesItsLeaderGoesWithTheProcess) {
  // A launcher that starts the real program in its group and dies first.
  // Seeing its exit must leave it unreaped, or the group can no longer be
  // killed safely when the process goes.
  struct Case {
    std::string name;
    bool through_slot;  // take_and_kill, or a plain drop
  };
  const Case cases[] = {{"dropped", false}, {"taken out of its slot", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int member = 0;
    {
      std::optional<CliProcess> slot = spawn(shell("sleep 1000 & echo $!; exit 0"));
      auto pid_line = runtime_.block_on(next_output_line(*slot));
      ASSERT_TRUE(pid_line);
      member = std::stoi(*pid_line);
      ASSERT_TRUE(bridge_test::eventually([&] { return !is_running(*slot); }));
      // A second look after the exit was noticed must not reap the child either; the member is
      // still alive at this point.
      EXPECT_FALSE(is_running(*slot));
      EXPECT_FALSE(bridge_test::process_gone(member));
      if (c.through_slot) take_and_kill(slot);
    }
    EXPECT_TRUE(bridge_test::eventually([&] { return bridge_test::process_gone(member); }));
    // Cleans up after a failed check, so the long sleep does not outlive the test.
    if (!bridge_test::process_gone(member)) ::kill(member, SIGKILL);
  }
}

TEST_F(ChatChild, TakeAndKillEmptiesTheSlot) {
  std::optional<CliProcess> slot = spawn(shell("exec sleep 1000"));
  const int pid = slot->pid();
  take_and_kill(slot);
  EXPECT_FALSE(slot.has_value());
  // The slot is empty by now, and a second call must accept that.
  take_and_kill(slot);
  EXPECT_TRUE(bridge_test::eventually([&] { return bridge_test::process_gone(pid); }));
}

TEST_F(ChatChild, StartFailureIsReported) {
  CliSpawnSpec spec = shell("true");
  spec.program = "/nonexistent/claude";
  auto p = spawn_cli(runtime_.executor(), spec);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), tavrix::process::SpawnError::not_found);
}

TEST_F(ChatChild, EnvironmentAndWorkingFolder) {
  bridge_test::TempDir work;
  CliSpawnSpec spec = shell("pwd; echo \"$TAVRIX_HOST_URL|$OPENAI_API_KEY|$X\"");
  spec.cwd = work.path();
  spec.inherited = EnvPairs{{"PATH", "/usr/bin:/bin"}, {"OPENAI_API_KEY", "sk"}, {"TAVRIX_HOST_URL", "inherited"}};
  spec.env = {{"TAVRIX_HOST_URL", "http://127.0.0.1:1"}, {"X", "1"}, {"X", "2"}};
  CliProcess p = spawn(spec);
  // The folder is compared by its real path, which pwd prints here because no PWD is passed in. Of
  // the three variables, the caller's URL replaces the inherited one, the key is scrubbed and
  // leaves an empty field, and the later X wins.
  EXPECT_EQ(runtime_.block_on(all_lines(p)),
            (std::vector<std::string>{std::filesystem::canonical(work.path()).string(), "http://127.0.0.1:1||2"}));
}

}  // namespace
