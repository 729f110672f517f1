// tavrix-mcp: the MCP server that a coding-agent CLI starts for one chat
// session; it forwards tool requests to the desktop program's loopback host.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "tavrix/shim/shim.hpp"

namespace {

int shim_main(int argc, char** argv) {
  using namespace tavrix::shim;
  ignore_broken_pipe();

  std::optional<boost::asio::io_context> ctx;
  try {
    ctx.emplace(1);  // one thread runs everything
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::abort();
  }

  std::vector<std::string> args(argv, argv + argc);
  FdSource in(0);
  FdSink out(1);
  FdSink err(2);
  int code = 1;
  boost::asio::co_spawn(
      *ctx,
      run_shim(std::move(args), environment_value,
               [](const std::string& path) { return read_file_capped(path, kSecretFileCap); },
               ShimStreams{in, out, err}),
      [&code](std::exception_ptr ep, int rc) {
        if (ep) std::rethrow_exception(ep);  // a broken invariant: terminate
        code = rc;
      });
  ctx->run();
  return code;
}

}  // namespace

int main(int argc, char** argv) { return shim_main(argc, argv); }
