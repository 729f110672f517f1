// The loopback host for the shim benchmark: the tests' host, serving one
// tool and echoing every call. Prints its port, runs until its standard
// input closes.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "test_host.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  tavrix::shim::testing::TestHost host(tavrix::shim::testing::echo_host(
      R"([{"name":"echo","description":"Echoes its arguments","input_schema":{"type":"object","properties":{"text":{"type":"string"}}}}])",
      argv[1]));
  std::printf("%u\n", static_cast<unsigned>(host.port()));
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
