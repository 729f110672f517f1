// tavrix-mcp: the MCP server that a coding-agent CLI starts for one chat
// session; it forwards tool requests to the desktop program's loopback host.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tavrix/runtime/runtime.hpp"
#include "tavrix/shim/shim.hpp"

namespace {

int shim_main(int argc, char** argv) {
  using namespace tavrix::shim;
  ignore_broken_pipe();

  std::vector<std::string> args(argv, argv + argc);
  auto in = standard_input();
  auto out = standard_output();
  auto err = standard_error();
  auto read_secret = [](const std::string& path) { return read_file_capped(path, kSecretFileCap); };
  try {
    // One thread runs everything; the loop lives exactly as long as run_shim.
    return tavrix::rt::run_here<int>(
        [&] { return run_shim(args, environment_value, read_secret, ShimStreams{*in, *out, *err}); });
  } catch (const std::exception& e) {
    // run_shim reports its failures as values; what throws here is the
    // loop itself failing to come up.
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) { return shim_main(argc, argv); }
