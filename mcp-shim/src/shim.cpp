/*
 * Prints the version when asked, and otherwise loads the configuration and serves requests on the
 * given streams until serve_stdio returns its exit code.
 */
#include "tavrix/shim/shim.hpp"

#include "tavrix/shim/server.hpp"

namespace tavrix::shim {

Task<int> run_shim(std::vector<std::string> args, EnvLookup env, FileReader read_file,
                   ShimStreams streams) {
  // SystemRoot is a Windows variable; there is nothing to fix up here.
  if (args.size() > 1 && args[1] == "--version") {
    std::string text(kVersionText);
    text.push_back('\n');
    co_return streams.out.write_all(text) ? 0 : 1;
  }
  // Loaded only after the version check, so --version works without a valid configuration.
  auto config = load_config(env, read_file);
  if (!config) {
    std::string text(to_text(config.error()));
    text.push_back('\n');
    (void)streams.err.write_all(text);
    co_return 1;
  }
  HostClient client(std::move(*config));
  co_return co_await serve_stdio(client, streams.in, streams.out);
}

}  // namespace tavrix::shim
