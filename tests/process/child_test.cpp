/*
 * Starts real children from a probe program and from shell scripts, and checks what they inherit,
 * how their end is reported and what the parent is left holding. A test builds a SpawnSpec with
 * probe() or shell(), then either gives it to run_to_end(), which collects both outputs and the
 * status, or keeps the Child and queues coroutines on an io_context with start(). Queued work
 * moves only inside io.run(), and a context that has run dry needs restart() before it runs again.
 * Leaks and deaths are read from /proc and waitpid, so the tests need Linux.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrix/process/process.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace tp = tavrix::process;

// Set while globals are initialised, by way of the comma operator. With the default disposition, a
// write to a pipe whose reader has gone would kill the whole test program instead of returning an
// error.
const bool sigpipe_ignored = (tp::ignore_sigpipe(), true);

// The path comes in as a macro when the tests are compiled.
const char* const kProbe = TAVRIX_PROCESS_PROBE;

// Leaves the other settings at their defaults: standard input from /dev/null, the parent's working
// folder and an empty environment.
tp::SpawnSpec probe(std::vector<std::string> args) {
  tp::SpawnSpec spec;
  spec.program = kProbe;
  spec.args = std::move(args);
  return spec;
}

// The child gets no variables from the parent, so PATH is given here for scripts that call sleep,
// head or tr. Arguments added behind the script become $0, $1 and so on.
tp::SpawnSpec shell(std::string script) {
  tp::SpawnSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", std::move(script)};
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  return spec;
}

// Starts `task` on `io`; `done` gets its value.
template <class T>
void start(asio::io_context& io, tp::Task<T> task, std::function<void(T)> done) {
  // Task and callback are passed as parameters, not captured: parameters live in the coroutine
  // frame, while captures would be gone with the lambda when start() returns, before the loop has
  // run.
  auto run = [](tp::Task<T> task, std::function<void(T)> done) -> tp::Task<void> {
    done(co_await std::move(task));
  };
  // An exception from the task or the callback comes out of io.run() and fails the test there
  // instead of being lost.
  asio::co_spawn(io, run(std::move(task), std::move(done)), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

struct Ran {
  tp::ExitStatus status;
  std::string out;
  std::string err;
};

// Runs a child to its end with both outputs captured.
Ran run_to_end(const tp::SpawnSpec& spec, std::string_view input = {}) {
  asio::io_context io;
  auto child = tp::spawn(io.get_executor(), spec);
  Ran ran;
  if (!child.ok()) {
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty result goes back.
    ADD_FAILURE() << "spawn failed: " << tp::to_text(child.error());
    return ran;
  }
  std::string input_copy(input);
  // Only a spec with StdinMode::pipe has an end to take; with /dev/null this is skipped and the
  // input goes unused.
  if (auto in = child->take_stdin()) {
    auto feed = [](tp::PipeWriter w, std::string bytes) -> tp::Task<bool> {
      auto r = co_await w.write_all(bytes);
      // The child sees the close as the end of its input, so one that reads to the end can finish.
      w.close();
      co_return r.ok();
    };
    start<bool>(io, feed(std::move(*in), input_copy), [](bool ok) { EXPECT_TRUE(ok); });
  }
  using Cap = tavrix::Result<tp::Captured, tp::IoError>;
  // Both outputs are drained while the child runs. If one were left unread, a child that filled
  // that pipe would block in its write, never exit, and keep the wait below from ending. Each is
  // kept up to 1 << 20 bytes, 1,048,576.
  start<Cap>(io, tp::read_all(*child->take_stdout(), 1 << 20), [&](Cap c) { ran.out = c->bytes; });
  start<Cap>(io, tp::read_all(*child->take_stderr(), 1 << 20), [&](Cap c) { ran.err = c->bytes; });
  start<tp::ExitStatus>(io, child->wait(), [&](tp::ExitStatus s) { ran.status = s; });
  // Returns when the tasks are done, so the references to ran held by the callbacks do not outlive
  // it.
  io.run();
  return ran;
}

// The line feed that ends the text adds no empty line: "0\n1\n2\n" gives three entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Dead: gone, or a zombie waiting for its new parent to reap it.
bool is_dead(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one that counts. In "12 (a) b) Z 1" the state letter is two characters after it. No
  // parenthesis at all means the process went away between open and read.
  const auto close_paren = all.rfind(')');
  return close_paren == std::string::npos || all.substr(close_paren + 2, 1) == "Z";
}

// For grandchildren: they are not children of this process, so waitpid cannot wait for them and
// /proc has to be polled.
bool becomes_dead(int pid) {
  // A signal is delivered asynchronously; allow a loaded machine plenty of time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (is_dead(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The iterator's own descriptor is counted as well. That cancels out, because the result is only
// compared with another count made the same way.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a buffer of its own that
    // can be changed.
    std::string tmpl = (fs::temp_directory_path() / "tavrix-process-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used so that a failed removal does not throw out of the
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// ---------------------------------------------------------------------------

TEST(Spawn, OnlyStandardDescriptorsReachTheChild) {
  ASSERT_TRUE(sigpipe_ignored);
  // Descriptors the parent leaves inheritable must still stay out of the child.
  std::vector<int> leaked;
  // dup() leaves close-on-exec off in the copy, and the open below does not ask for it, so without
  // help from spawn these would survive the exec.
  for (int i = 0; i < 3; ++i) leaked.push_back(::dup(1));
  leaked.push_back(::open("/dev/null", O_RDONLY));
  // Pipe mode gives the parent one more descriptor, the writing end, which must stay out of the
  // child too.
  for (auto mode : {tp::StdinMode::null, tp::StdinMode::pipe}) {
    auto spec = probe({"fds"});
    spec.stdin_mode = mode;
    const Ran ran = run_to_end(spec);
    EXPECT_EQ(lines_of(ran.out), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(ran.status.code, 0);
  }
  for (int fd : leaked) ::close(fd);
}

// A child forked by one thread while another is setting up its pipes could inherit them. It would
// then list extra descriptors and could hold a foreign pipe open.
TEST(Spawn, ConcurrentSpawnsDoNotLeakPipesIntoEachOther) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(4 * 8);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &outputs] {
      for (int i = 0; i < 8; ++i) {
        auto spec = probe({"fds"});
        spec.stdin_mode = tp::StdinMode::pipe;
        // Each thread writes only its own eight places, so no lock is needed: thread 2, run 3
        // fills place 19 of 0 to 31.
        outputs[t * 8 + i] = run_to_end(spec).out;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& out : outputs) EXPECT_EQ(out, "0\n1\n2\n");
}

TEST(Spawn, EnvironmentIsExactlyTheGivenPairs) {
  // The empty list must give an empty environment, not the parent's. Only the first '=' divides
  // name from value, so "x=y=z" has to arrive whole.
  const std::vector<std::pair<std::string, std::string>> cases[] = {
      {},
      {{"A", "1"}, {"EMPTY", ""}, {"WITH_EQUALS", "x=y=z"}, {"SPACES", " a b "}, {"UTF", "\xC3\xA9"}},
  };
  for (const auto& env : cases) {
    auto spec = probe({"env"});
    spec.env = env;
    std::vector<std::string> expected;
    for (const auto& [k, v] : env) expected.push_back(k + "=" + v);
    EXPECT_EQ(lines_of(run_to_end(spec).out), expected);
  }
}

TEST(Spawn, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {"", "two words", "\"quoted\"", "it's", "{\"a\":1}", "k=v", "--flag", "\\"};
  // The brackets make empty arguments and outer spaces visible, and "$@" passes each argument on
  // without splitting it.
  auto spec = shell("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done");
  // Without this entry the shell would take the first tested argument as $0, and "$@" would leave
  // it out.
  spec.args.push_back("sh");  // $0
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  std::vector<std::string> expected;
  for (const auto& a : args) expected.push_back("[" + a + "]");
  EXPECT_EQ(lines_of(run_to_end(spec).out), expected);
}

TEST(Spawn, WorkingFolder) {
  TempDir dir;
  auto spec = probe({"cwd"});
  spec.cwd = dir.path();
  // The child reports the resolved path, while the temporary folder may be reached through a
  // symbolic link, so the expected path is resolved as well.
  EXPECT_EQ(run_to_end(spec).out, fs::canonical(dir.path()).string() + "\n");

  spec.cwd.reset();
  EXPECT_EQ(run_to_end(spec).out, fs::current_path().string() + "\n");
}

TEST(Spawn, RelativeProgramIsResolvedAgainstTheParentFolder) {
  TempDir dir;
  auto spec = probe({"cwd"});
  // Relative to the folder of this test program. Looked up from the child's folder, set below, the
  // same path would lead elsewhere.
  spec.program = fs::relative(kProbe);
  ASSERT_TRUE(spec.program.is_relative());
  spec.cwd = dir.path();
  EXPECT_EQ(run_to_end(spec).status.code, 0);
}

TEST(Spawn, StandardInputNullOrPipe) {
  auto spec = probe({"stdin"});
  Ran ran = run_to_end(spec);
  EXPECT_EQ(lines_of(ran.out), (std::vector<std::string>{"stdin=/dev/null", "bytes=0"}));

  spec.stdin_mode = tp::StdinMode::pipe;
  ran = run_to_end(spec, "hello, child");
  auto lines = lines_of(ran.out);
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 tests for a prefix; what follows "pipe:" is left open.
  EXPECT_EQ(lines[0].rfind("stdin=pipe:", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "bytes=12");
}

TEST(Spawn, SignalMaskAndDispositionsAreResetAndChildLeadsItsGroup) {
  // This thread blocks a signal and the process ignores SIGPIPE; neither may
  // reach the child.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // The mask belongs to the calling thread and passes through fork and exec, as does an ignored
  // signal. The spawn must therefore happen on this thread while the block is in force.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  const Ran ran = run_to_end(probe({"signals"}));
  // Put back before the check, so that later tests run with the old mask.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(lines_of(ran.out), (std::vector<std::string>{"blocked=0", "sigpipe=default", "leader=yes"}));
}

TEST(Spawn, ExitCodeOrSignal) {
  // In each expected status one of code and signal is set and the other empty. Success means code
  // 0 alone; a death by signal is no success.
  struct Case {
    std::vector<std::string> args;
    tp::ExitStatus expected;
    bool success;
  };
  const Case cases[] = {
      {{"exit", "0"}, {0, std::nullopt}, true},
      {{"exit", "3"}, {3, std::nullopt}, false},
      {{"exit", "255"}, {255, std::nullopt}, false},
      {{"raise", "15"}, {std::nullopt, 15}, false},
      {{"raise", "9"}, {std::nullopt, 9}, false},
      {{"raise", "13"}, {std::nullopt, 13}, false},
  };
  for (const auto& c : cases) {
    const Ran ran = run_to_end(probe(c.args));
    EXPECT_EQ(ran.status, c.expected) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(ran.status.success(), c.success);
  }
}

TEST(Spawn, ErrorsAreReported) {
  TempDir dir;
  const fs::path plain = dir.path() / "not-executable";
  // The content would run as a script; only the execute permission, taken away below, is missing.
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path no_shebang = dir.path() / "garbage";
  // The reverse case: the file may be executed, but the system does not know its format, so the
  // error is neither not_found nor permission_denied.
  std::ofstream(no_shebang) << "\x7f\x01\x02 not a program";
  fs::permissions(no_shebang, fs::perms::owner_all);

  struct Case {
    const char* name;
    tp::SpawnSpec spec;
    tp::SpawnError expected;
  };
  // Every case starts from a spec that would succeed, so its single edit is what makes the start
  // fail.
  auto with = [](std::function<void(tp::SpawnSpec&)> edit) {
    auto spec = probe({"exit", "0"});
    edit(spec);
    return spec;
  };
  // Path and permission failures come from trying the start, while the last four are specs that
  // cannot be passed on at all. The argument with a NUL is built with its length, 3, because a
  // plain literal would stop after the "a".
  const Case cases[] = {
      {"missing program", with([&](auto& s) { s.program = dir.path() / "missing"; }), tp::SpawnError::not_found},
      {"missing folder on the way", with([&](auto& s) { s.program = dir.path() / "no" / "prog"; }),
       tp::SpawnError::not_found},
      {"not executable", with([&](auto& s) { s.program = plain; }), tp::SpawnError::permission_denied},
      {"a folder", with([&](auto& s) { s.program = dir.path(); }), tp::SpawnError::permission_denied},
      {"not a program", with([&](auto& s) { s.program = no_shebang; }), tp::SpawnError::spawn_failed},
      {"missing working folder", with([&](auto& s) { s.cwd = dir.path() / "gone"; }),
       tp::SpawnError::bad_working_folder},
      {"working folder is a file", with([&](auto& s) { s.cwd = plain; }), tp::SpawnError::bad_working_folder},
      {"empty program", with([&](auto& s) { s.program.clear(); }), tp::SpawnError::invalid_argument},
      {"NUL in an argument", with([&](auto& s) { s.args.push_back(std::string("a\0b", 3)); }),
       tp::SpawnError::invalid_argument},
      {"'=' in a variable name", with([&](auto& s) { s.env = {{"A=B", "c"}}; }), tp::SpawnError::invalid_argument},
      {"empty variable name", with([&](auto& s) { s.env = {{"", "c"}}; }), tp::SpawnError::invalid_argument},
  };
  asio::io_context io;
  // Counted after io exists, so that the descriptors the loop opens for itself are part of the
  // base.
  const std::size_t fds_before = open_fd_count();
  for (const auto& c : cases) {
    auto r = tp::spawn(io.get_executor(), c.spec);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << tp::to_text(r.error());
    EXPECT_FALSE(tp::to_text(r.error()).empty());
  }
  // A failed start leaves no child and no descriptor behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means this process has no children whatsoever, so a child that was forked but failed to
  // exec has been reaped as well.
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(Spawn, OutOfDescriptorsIsAPipeFailure) {
  asio::io_context io;
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const std::size_t fds_before = open_fd_count();
  // Only the soft limit is lowered. The hard one stays, so the old value can be set again without
  // privileges.
  rlimit tight = old;
  tight.rlim_cur = 0;
  // The limit bounds descriptor numbers, not how many are open: if the highest open one is 9, the
  // limit becomes 10 and only numbers 0 to 9 can be used.
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    tight.rlim_cur = std::max<rlim_t>(tight.rlim_cur, std::stoul(e.path().filename().string()) + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // Fill every free slot under the limit, then free one: room for one more
  // descriptor, enough for no pipe.
  std::vector<int> fillers;
  // Each dup takes the lowest free number, so this closes the gaps until none is left under the
  // limit.
  for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_FALSE(fillers.empty());
  ::close(fillers.back());
  fillers.pop_back();
  auto r = tp::spawn(io.get_executor(), probe({"exit", "0"}));
  // Fillers and limit are put back before the result is checked, since a failed ASSERT would leave
  // the rest of the program without descriptors.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), tp::SpawnError::pipe_failed);
  EXPECT_EQ(open_fd_count(), fds_before);
}

TEST(Child, DropKillsAndReapsInTheBackground) {
  asio::io_context io;
  asio::posix::stream_descriptor warm_up(io);  // the loop's own descriptors, made once
  int pid = -1;
  const std::size_t fds_before = open_fd_count();
  {
    // exec turns the shell itself into sleep, so the pid is that of the sleeping process and there
    // is no second one.
    auto child = tp::spawn(io.get_executor(), shell("exec sleep 1000"));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    // Still running, so the drop at the end of the block meets a live child.
    EXPECT_FALSE(child->try_wait().has_value());
  }
  io.run();  // the background reaper finishes
  // A child that was only killed would still be a zombie, and waitpid would return its pid. -1
  // with ECHILD shows that it has been reaped.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(open_fd_count(), fds_before);  // pidfd and pipes closed too
}

TEST(Child, DropWithAStoppedExecutorStillReaps) {
  int pid = -1;
  {
    // Declared before the child and so destroyed after it. With no loop to run a background task,
    // the reap has to be finished by the end of this block.
    asio::io_context io;
    auto child = tp::spawn(io.get_executor(), shell("exec sleep 1000"));
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    // Dropped, and the loop never runs again.
  }
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Child, MoveAssignmentDropsTheReplacedChild) {
  asio::io_context io;
  auto first = tp::spawn(io.get_executor(), shell("exec sleep 1000"));
  auto second = tp::spawn(io.get_executor(), probe({"exit", "7"}));
  ASSERT_TRUE(first.ok() && second.ok());
  // Noted before the move; afterwards first stands for the second child.
  const int first_pid = first->pid();
  *first = std::move(*second);
  tp::ExitStatus status;
  start<tp::ExitStatus>(io, first->wait(), [&](tp::ExitStatus s) { status = s; });
  io.run();
  // The status is the second child's, read through the handle that used to hold the first.
  EXPECT_EQ(status.code, 7);
  EXPECT_EQ(::waitpid(first_pid, nullptr, WNOHANG), -1);
}

// A shell that starts a background sleep in its group, prints its pid, and
// then waits for it (by default) or runs `then` instead: "exit 3" leaves the
// group living on without its leader.
struct Family {
  // Stands before child, so the child is dropped while its executor still exists.
  asio::io_context io;
  std::optional<tp::Child> child;
  // Stays -1 when the start or the read fails, so tests check for a value above 0 before they send
  // signals to it.
  int grandchild = -1;

  explicit Family(const std::string& then = "wait") {
    // A shell running a script has no job control, so the background sleep stays in the shell's
    // own process group. That is what lets kill_group() reach it.
    auto spawned = tp::spawn(io.get_executor(), shell("sleep 1000 & echo $!; " + then));
    if (!spawned.ok()) return;
    child.emplace(std::move(*spawned));
    start<int>(io, first_pid(tp::LineReader(*child->take_stdout(), 64)), [this](int pid) { grandchild = pid; });
    // Returns once the pid line is read, though both processes live on: nothing else is queued.
    // The restart readies the loop for the test's own tasks.
    io.run();
    io.restart();
  }
  ~Family() {
    // The sleep would outlast a test that spares it or fails early. Looking first avoids a signal
    // to a pid that is already gone.
    if (grandchild > 0 && !is_dead(grandchild)) ::kill(grandchild, SIGKILL);
  }

  static tp::Task<int> first_pid(tp::LineReader lines) {
    auto line = co_await lines.next();
    co_return line.ok() && *line ? std::stoi(**line) : -1;
  }

  // Runs one task to its end and readies the loop again, so a test can call this several times in
  // a row.
  tp::ExitStatus await(tp::Task<tp::ExitStatus> task) {
    tp::ExitStatus status;
    start<tp::ExitStatus>(io, std::move(task), [&](tp::ExitStatus s) { status = s; });
    io.run();
    io.restart();
    return status;
  }
  tp::ExitStatus wait() { return await(child->wait()); }
};

TEST(Child, KillGroupTakesTheGrandchildren) {
  Family family;
  ASSERT_TRUE(family.child && family.grandchild > 0);
  family.child->kill_group();
  // The shell is in the signalled group as well, so it ends by SIGKILL and not with a code.
  EXPECT_EQ(family.wait().signal, SIGKILL);
  EXPECT_TRUE(becomes_dead(family.grandchild));
  // Once reaped, the group is no longer ours to signal: this must do nothing.
  family.child->kill_group();
  family.child->kill();
}

TEST(Child, KillHitsTheChildAlone) {
  Family family;
  ASSERT_TRUE(family.child && family.grandchild > 0);
  family.child->kill();
  EXPECT_EQ(family.wait().signal, SIGKILL);
  // The sleep has lost its parent but was not signalled, so it must still be running.
  EXPECT_FALSE(is_dead(family.grandchild));
  ::kill(family.grandchild, SIGKILL);
}

TEST(Child, DropTakesTheGrandchildren) {
  Family family;
  ASSERT_TRUE(family.child && family.grandchild > 0);
  family.child.reset();
  // Lets the background reaper started by the drop finish; the sleep is not its child and is
  // polled for afterwards.
  family.io.run();
  EXPECT_TRUE(becomes_dead(family.grandchild));
}

TEST(Child, TryWaitAndWaitAgreeAndRepeat) {
  asio::io_context io;
  auto child = tp::spawn(io.get_executor(), probe({"exit", "5"}));
  ASSERT_TRUE(child.ok());
  tp::ExitStatus first, second;
  start<tp::ExitStatus>(io, child->wait(), [&](tp::ExitStatus s) { first = s; });
  io.run();
  io.restart();
  EXPECT_TRUE(child->reaped());
  // The system gives out an exit status once. After the reap, this call and the second wait must
  // answer from the stored copy.
  EXPECT_EQ(child->try_wait(), first);
  start<tp::ExitStatus>(io, child->wait(), [&](tp::ExitStatus s) { second = s; });
  io.run();
  EXPECT_EQ(first.code, 5);
  EXPECT_EQ(second, first);
}

// The script ends with code 3 while the sleep lives on in its group. An unreaped leader keeps its
// pid, and with it the group's number, from being given to others, so the group can still be
// signalled. That is the use of exited(): look at the status, kill what is left, then reap with
// wait().
TEST(Child, ExitedLeavesTheChildUnreapedSoItsGroupCanStillBeKilled) {
  Family family("exit 3");
  ASSERT_TRUE(family.child && family.grandchild > 0);
  const tp::ExitStatus seen = family.await(family.child->exited());
  EXPECT_EQ(seen.code, 3);
  EXPECT_FALSE(family.child->reaped());
  EXPECT_EQ(family.child->try_exited(), seen);
  EXPECT_EQ(family.await(family.child->exited()), seen);  // again, at once
  EXPECT_FALSE(is_dead(family.grandchild));
  family.child->kill_group();
  EXPECT_TRUE(becomes_dead(family.grandchild));
  // The kill came after the shell had ended, so the reaped status is still code 3 and no signal.
  EXPECT_EQ(family.await(family.child->wait()), seen);
  EXPECT_TRUE(family.child->reaped());
  // After the reap both still give the status, and the group is no longer ours.
  EXPECT_EQ(family.child->try_exited(), seen);
  EXPECT_EQ(family.await(family.child->exited()), seen);
  family.child->kill_group();
}

TEST(Child, TryExitedLooksWithoutReaping) {
  asio::io_context io;
  auto child = tp::spawn(io.get_executor(), shell("exec sleep 1000"));
  ASSERT_TRUE(child.ok());
  // Empty means still running; a status is there only after the end.
  EXPECT_EQ(child->try_exited(), std::nullopt);
  child->kill();
  tp::ExitStatus seen;
  start<tp::ExitStatus>(io, child->exited(), [&](tp::ExitStatus s) { seen = s; });
  io.run();
  io.restart();
  EXPECT_EQ(seen.signal, SIGKILL);
  EXPECT_EQ(child->try_exited(), seen);
  EXPECT_FALSE(child->reaped());
  // Still ours to reap: the pid is a zombie child of this process.
  siginfo_t si{};
  // WNOWAIT looks without reaping, so the child is left for try_wait below. For a pid that had
  // already been reaped the call would fail with ECHILD.
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &si, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(child->try_wait(), seen);
  EXPECT_TRUE(child->reaped());
}

TEST(Child, ExitedAndWaitAtTheSameTimeBothEnd) {
  asio::io_context io;
  auto child = tp::spawn(io.get_executor(), probe({"exit", "6"}));
  ASSERT_TRUE(child.ok());
  // Optional, so that a task that never ended can be told from one that ended with a default
  // status.
  std::optional<tp::ExitStatus> seen, reaped;
  start<tp::ExitStatus>(io, child->exited(), [&](tp::ExitStatus s) { seen = s; });
  // This task reaps the child while the other may still be waiting for the same end; neither may
  // hang or lose the status.
  start<tp::ExitStatus>(io, child->wait(), [&](tp::ExitStatus s) { reaped = s; });
  io.run();
  ASSERT_TRUE(seen && reaped);
  EXPECT_EQ(seen->code, 6);
  EXPECT_EQ(*reaped, *seen);
  EXPECT_TRUE(child->reaped());
}

// Taking a pipe hands it to the caller, so a second take finds nothing, just as the first does
// where no pipe was made.
TEST(Child, PipesAreTakenOnce) {
  asio::io_context io;
  auto spec = probe({"exit", "0"});
  auto child = tp::spawn(io.get_executor(), spec);
  ASSERT_TRUE(child.ok());
  EXPECT_FALSE(child->take_stdin().has_value());  // standard input is /dev/null
  EXPECT_TRUE(child->take_stdout().has_value());
  EXPECT_FALSE(child->take_stdout().has_value());
  EXPECT_TRUE(child->take_stderr().has_value());
  EXPECT_FALSE(child->take_stderr().has_value());
}

TEST(Pipes, EchoRoundTripThroughLines) {
  asio::io_context io;
  auto spec = probe({"echo"});
  spec.stdin_mode = tp::StdinMode::pipe;
  auto child = tp::spawn(io.get_executor(), spec);
  ASSERT_TRUE(child.ok());
  auto talk = [](tp::PipeWriter in, tp::LineReader out) -> tp::Task<std::vector<std::string>> {
    std::vector<std::string> got;
    // "two\r" must come back as "two", because a CR before the line feed is dropped. The empty
    // message must come back as an empty line and not be taken for the end.
    for (std::string msg : {"one", "two\r", "", "three"}) {
      auto w = co_await in.write_all(msg + "\n");
      if (!w) co_return got;
      // Each answer is awaited before the next message goes out, so a failed step leaves got short
      // and the comparison below fails.
      auto line = co_await out.next();
      if (!line || !*line) co_return got;
      got.push_back(**line);
    }
    // Ends the child's input, so that it finishes and its output ends in turn. That end is a good
    // result without a line, not an error.
    in.close();
    auto end = co_await out.next();
    if (end && !*end) got.push_back("<eof>");
    co_return got;
  };
  std::vector<std::string> got;
  start<std::vector<std::string>>(io, talk(*child->take_stdin(), tp::LineReader(*child->take_stdout(), 1024)),
                                  [&](auto v) { got = std::move(v); });
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "", "three", "<eof>"}));
}

TEST(Pipes, WriteToAChildThatIsGoneFailsAsClosed) {
  asio::io_context io;
  auto spec = probe({"exit", "0"});
  spec.stdin_mode = tp::StdinMode::pipe;
  auto child = tp::spawn(io.get_executor(), spec);
  ASSERT_TRUE(child.ok());
  auto in = child->take_stdin();
  tp::ExitStatus status;
  start<tp::ExitStatus>(io, child->wait(), [&](tp::ExitStatus s) { status = s; });
  // The child must be gone before the write. While it still held the reading end, some bytes could
  // go into the pipe's buffer and be accepted.
  io.run();
  io.restart();
  ASSERT_EQ(status.code, 0);
  std::optional<tp::IoError> error;
  // Takes the writer by reference, so that the same one can be tried again after its own close.
  auto write = [](tp::PipeWriter& w) -> tp::Task<std::optional<tp::IoError>> {
    auto r = co_await w.write_all(std::string(100000, 'x'));
    co_return r.ok() ? std::nullopt : std::optional(r.error());
  };
  start<std::optional<tp::IoError>>(io, write(*in), [&](auto e) { error = e; });
  io.run();
  io.restart();
  EXPECT_EQ(error, tp::IoError::closed);

  in->close();
  start<std::optional<tp::IoError>>(io, write(*in), [&](auto e) { error = e; });
  io.run();
  EXPECT_EQ(error, tp::IoError::closed);
}

TEST(Pipes, LinesOverTheLimitAreReportedAndSkipped) {
  asio::io_context io;
  // 20,000 bytes is more than two reads; the first such line is over the
  // limit, the second under it.
  auto child = tp::spawn(io.get_executor(),
                         shell("head -c 20000 /dev/zero | tr '\\0' a; echo; echo ok;"
                               "head -c 20000 /dev/zero | tr '\\0' b; printf '\\r\\n'; printf tail"));
  ASSERT_TRUE(child.ok());
  struct Got {
    std::vector<std::string> lines;
    int too_long = 0;
  } got;
  auto read = [](tp::LineReader r, Got& got) -> tp::Task<bool> {
    for (;;) {
      auto line = co_await r.next();
      // A line that is too long does not end the stream: it is noted, and the next call goes on
      // with the line after it.
      if (!line) {
        if (line.error() != tp::LineError::too_long) co_return false;
        ++got.too_long;
        got.lines.push_back("<too long>");
        continue;
      }
      if (!*line) co_return true;
      got.lines.push_back(std::move(**line));
    }
  };
  bool clean_end = false;
  // A line of exactly the limit, and one with a CR before its line feed.
  start<bool>(io, read(tp::LineReader(*child->take_stdout(), 20000), got), [&](bool ok) { clean_end = ok; });
  io.run();
  EXPECT_TRUE(clean_end);
  ASSERT_EQ(got.lines.size(), 4u);
  EXPECT_EQ(got.lines[0], std::string(20000, 'a'));
  EXPECT_EQ(got.lines[1], "ok");
  // The limit counts the text alone: this line is 20,000 letters with a CR and a line feed behind
  // them, and it still fits a limit of 20,000.
  EXPECT_EQ(got.lines[2], std::string(20000, 'b'));
  EXPECT_EQ(got.lines[3], "tail");  // unterminated, at end of output
  EXPECT_EQ(got.too_long, 0);

  // The same output with a smaller limit.
  io.restart();
  got = {};
  child = tp::spawn(io.get_executor(),
                    shell("head -c 20000 /dev/zero | tr '\\0' a; echo; echo ok; head -c 100000 /dev/zero"));
  ASSERT_TRUE(child.ok());
  start<bool>(io, read(tp::LineReader(*child->take_stdout(), 19999), got), [&](bool ok) { clean_end = ok; });
  io.run();
  EXPECT_TRUE(clean_end);
  // The 20,000 letters are one over the limit of 19,999. The last piece has no line feed at all
  // and is still reported, once, before the end of the output.
  EXPECT_EQ(got.lines, (std::vector<std::string>{"<too long>", "ok", "<too long>"}));
}

TEST(Pipes, ReadAllKeepsDrainingPastTheCap) {
  asio::io_context io;
  // 8 << 20 is 8,388,608 bytes, far more than a pipe holds by default. If reading stopped at the
  // cap of 1000, the child would block in its write and the wait below would never end.
  auto child = tp::spawn(io.get_executor(), probe({"spew", std::to_string(8 << 20)}));
  ASSERT_TRUE(child.ok());
  std::optional<tp::Captured> captured;
  tp::ExitStatus status;
  using Cap = tavrix::Result<tp::Captured, tp::IoError>;
  start<Cap>(io, tp::read_all(*child->take_stdout(), 1000), [&](Cap c) {
    if (c) captured = std::move(*c);
  });
  start<tp::ExitStatus>(io, child->wait(), [&](tp::ExitStatus s) { status = s; });
  io.run();
  ASSERT_TRUE(captured);
  EXPECT_TRUE(captured->truncated);
  EXPECT_EQ(captured->bytes, std::string(1000, 'x'));
  EXPECT_EQ(status.code, 0);

  // Exactly at the cap is not truncated.
  io.restart();
  child = tp::spawn(io.get_executor(), probe({"spew", "1000"}));
  ASSERT_TRUE(child.ok());
  start<Cap>(io, tp::read_all(*child->take_stdout(), 1000), [&](Cap c) {
    if (c) captured = std::move(*c);
  });
  io.run();
  // All 1000 bytes fit the cap of 1000; only a byte beyond it makes the capture truncated.
  EXPECT_FALSE(captured->truncated);
  EXPECT_EQ(captured->bytes.size(), 1000u);
}

TEST(Pipes, EmptyEndsReportClosed) {
  asio::io_context io;
  auto read = [](tp::PipeReader r) -> tp::Task<bool> {
    char buf[8];
    auto n = co_await r.read_some(buf);
    co_return !n.ok() && n.error() == tp::IoError::closed;
  };
  bool closed = false;
  // A default-made reader has no pipe behind it. Reading from it must answer at once with an
  // error, not wait for bytes.
  start<bool>(io, read(tp::PipeReader{}), [&](bool c) { closed = c; });
  io.run();
  EXPECT_TRUE(closed);
}

}  // namespace
