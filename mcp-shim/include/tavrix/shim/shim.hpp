#pragma once
// The program as a whole: command line, configuration and the message loop.

#include <string>
#include <vector>

#include "tavrix/shim/config.hpp"
#include "tavrix/shim/host_client.hpp"
#include "tavrix/shim/platform.hpp"

namespace tavrix::shim {

struct ShimStreams {
  ByteSource& in;
  ByteSink& out;
  ByteSink& err;
};

// The exit code of the whole program.
Task<int> run_shim(std::vector<std::string> args, EnvLookup env, FileReader read_file,
                   ShimStreams streams);

}  // namespace tavrix::shim
