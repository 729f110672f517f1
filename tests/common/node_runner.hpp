#pragma once
// Runs Node as a reference peer: a script with some input on its standard
// input, its standard output returned. nullopt when Node is not installed.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace tavrix::test {

inline std::optional<std::string> run_node(const std::string& script, const std::string& input) {
  if (std::system("node --version >/dev/null 2>&1") != 0) return std::nullopt;
  char dir[] = "/tmp/tavrix-node-XXXXXX";
  if (!mkdtemp(dir)) return std::nullopt;
  const std::string js = std::string(dir) + "/s.js";
  const std::string in = std::string(dir) + "/in.txt";
  std::ofstream(js) << script;
  std::ofstream(in, std::ios::binary) << input;
  const std::string cmd = "node " + js + " < " + in;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  std::remove(js.c_str());
  std::remove(in.c_str());
  rmdir(dir);
  return out;
}

inline std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream is(s);
  for (std::string l; std::getline(is, l);) v.push_back(l);
  return v;
}

}  // namespace tavrix::test
