// Child side of the process tests: reports what the child was given.
//   probe fds          the open descriptors, one per line
//   probe env          the environment, one entry per line
//   probe cwd          the working folder
//   probe stdin        what standard input is and how many bytes it gave
//   probe signals      blocked signals, SIGPIPE disposition, group leadership
//   probe exit N       exits with code N
//   probe raise N      kills itself with signal N
//   probe spew N       writes N bytes to standard output, then exits 0
//   probe echo         copies standard input to standard output
//   probe leave-group  moves to its parent's process group, says "left", sleeps
//   probe sleep        sleeps without reading standard input

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

int list_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 2;
  std::vector<int> fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  for (int fd : fds) std::printf("%d\n", fd);
  return 0;
}

int stdin_report() {
  char target[256] = {};
  const ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
  std::printf("stdin=%s\n", n > 0 ? target : "?");
  std::size_t total = 0;
  char buf[4096];
  for (;;) {
    const ssize_t r = read(0, buf, sizeof buf);
    if (r <= 0) break;
    total += static_cast<std::size_t>(r);
  }
  std::printf("bytes=%zu\n", total);
  return 0;
}

int signal_report() {
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int nblocked = 0;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&blocked, s) == 1) ++nblocked;
  struct sigaction sa {};
  sigaction(SIGPIPE, nullptr, &sa);
  std::printf("blocked=%d\n", nblocked);
  std::printf("sigpipe=%s\n", sa.sa_handler == SIG_DFL ? "default" : "changed");
  std::printf("leader=%s\n", getpgrp() == getpid() ? "yes" : "no");
  return 0;
}

int spew(long long n) {
  std::string chunk(65536, 'x');
  while (n > 0) {
    const std::size_t k = n < static_cast<long long>(chunk.size()) ? static_cast<std::size_t>(n) : chunk.size();
    if (std::fwrite(chunk.data(), 1, k, stdout) != k) return 3;
    n -= static_cast<long long>(k);
  }
  return 0;
}

int echo() {
  char buf[4096];
  for (;;) {
    const ssize_t r = read(0, buf, sizeof buf);
    if (r <= 0) return 0;
    if (write(1, buf, static_cast<std::size_t>(r)) != r) return 3;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "fds") return list_fds();
  if (mode == "env") {
    for (char** e = environ; *e != nullptr; ++e) std::printf("%s\n", *e);
    return 0;
  }
  if (mode == "cwd") {
    char buf[4096];
    if (getcwd(buf, sizeof buf) == nullptr) return 2;
    std::printf("%s\n", buf);
    return 0;
  }
  if (mode == "stdin") return stdin_report();
  if (mode == "signals") return signal_report();
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "raise" && argc > 2) {
    std::fflush(stdout);
    signal(std::atoi(argv[2]), SIG_DFL);
    raise(std::atoi(argv[2]));
    return 65;
  }
  if (mode == "spew" && argc > 2) return spew(std::atoll(argv[2]));
  if (mode == "echo") return echo();
  if (mode == "leave-group") {
    if (setpgid(0, getpgid(getppid())) != 0) return 2;
    std::printf("left\n");
    std::fflush(stdout);
    sleep(1000);
    return 0;
  }
  if (mode == "sleep") {
    sleep(1000);
    return 0;
  }
  return 64;
}
