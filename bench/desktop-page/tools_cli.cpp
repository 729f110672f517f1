// Stands in for a Claude chat process in the tool-call benchmarks. Like the
// real CLI it starts the MCP server its --mcp-config names (the command, its
// arguments and its environment beside ours) and keeps it for its whole
// life; on each user line it times TOOLS_CLI_CALLS tools/call exchanges with
// it (MCP over the server's standard streams), appends each round trip in
// microseconds to the file TOOLS_CLI_TIMES, and then prints the first turn of
// the recording TOOLS_CLI_TURN (its lines up to and with the "result" line),
// as the real CLI answers a message. It then waits, idle, for the next line;
// the end of its input ends it.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavrix/common/json.hpp"

#include "line_child.hpp"

extern char** environ;

namespace {

using namespace tavrix;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "tavrix-bench-tools-cli: %s\n", what.c_str());
  std::exit(2);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The server's argv and environment from the launch file.
struct Server {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};

Server server_from(const std::string& mcp_config) {
  auto v = json::read_strict(read_file(mcp_config));
  if (!v || !v->is_object()) fail("mcp config is not JSON");
  const auto* servers = v->as_object().if_contains("mcpServers");
  if (!servers || !servers->is_object() || servers->as_object().size() != 1) fail("mcp config needs one server");
  const auto& spec = servers->as_object().begin()->value().as_object();
  Server s;
  s.argv.emplace_back(spec.at("command").as_string());
  for (const auto& a : spec.at("args").as_array()) s.argv.emplace_back(a.as_string());
  for (char** e = environ; *e; ++e) s.env.emplace_back(*e);
  for (const auto& [k, val] : spec.at("env").as_object()) s.env.push_back(std::string(k) + "=" + std::string(val.as_string()));
  return s;
}

std::vector<std::string> first_turn(const std::string& recording) {
  std::vector<std::string> lines;
  std::string text = read_file(recording);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    at = nl + 1;
    if (line.empty()) continue;
    auto v = json::read_strict(line);
    lines.push_back(std::move(line));
    if (v && v->is_object() && v->as_object().contains("type") && v->as_object().at("type") == "result") return lines;
  }
  fail("no result line in " + recording);
}

const char* need_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) fail(std::string(name) + " is not set");
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> mcp_config;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--mcp-config") mcp_config = argv[i + 1];
  if (!mcp_config) fail("no --mcp-config");
  const long calls = std::atol(need_env("TOOLS_CLI_CALLS"));
  const std::string times_file = need_env("TOOLS_CLI_TIMES");
  const std::vector<std::string> turn = first_turn(need_env("TOOLS_CLI_TURN"));
  const Server server = server_from(*mcp_config);

  std::unique_ptr<bench::LineChild> shim;
  long next_id = 2;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto msg = json::read_strict(line);
    if (!msg || !msg->is_object() || !msg->as_object().contains("type") || msg->as_object().at("type") != "user")
      continue;
    if (!shim) {
      shim = std::make_unique<bench::LineChild>(server.argv, server.env);
      bench::mcp_handshake(*shim);
    }
    std::string times;
    for (long i = 0; i < calls; ++i) {
      const double us = bench::timed_echo_call(*shim, next_id++);
      if (us < 0) fail("a tool call failed");
      times += std::to_string(us) + "\n";
    }
    {
      std::ofstream out(times_file, std::ios::app);
      out << times;
      if (!out.flush()) fail("cannot write " + times_file);
    }
    for (const auto& l : turn) std::cout << l << '\n';
    std::cout.flush();
  }
  return 0;
}
