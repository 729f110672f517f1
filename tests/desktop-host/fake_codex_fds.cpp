// A stand-in for a Codex chat process that reports what it inherited: it
// reads its input to the end, as the real CLI reads its prompt, then prints
// one turn whose agent message lists its open descriptors ("fds: 0 1 2"),
// and exits. Not Node: a runtime's own descriptors would hide what a CLI
// gets from us.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main() {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return 2;
  }
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 3;
  const int own = ::dirfd(dir);
  std::vector<int> fds;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text = "fds:";
  for (int fd : fds) text += " " + std::to_string(fd);
  std::printf(
      "{\"type\":\"thread.started\",\"thread_id\":\"0199a000-0000-7000-8000-00000000f0d5\"}\n"
      "{\"type\":\"turn.started\"}\n"
      "{\"type\":\"item.completed\",\"item\":{\"id\":\"item_0\",\"type\":\"agent_message\",\"text\":\"%s\"}}\n"
      "{\"type\":\"turn.completed\",\"usage\":{\"input_tokens\":1,\"cached_input_tokens\":0,"
      "\"output_tokens\":1,\"reasoning_output_tokens\":0}}\n",
      text.c_str());
  return 0;
}
