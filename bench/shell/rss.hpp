#pragma once
// The calling process's resident memory, from /proc/self/status.

#include <fstream>
#include <string>

inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}
