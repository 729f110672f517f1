// One tool-call exchange of tavrix-mcp's host client with the shim tests'
// loopback host, on a new connection each time: the share of the round trip
// that is HTTP and TCP rather than standard input and output.
#include <benchmark/benchmark.h>

#include <memory>

#include "tavrix/runtime/runtime.hpp"
#include "tavrix/shim/host_client.hpp"
#include "test_host.hpp"

namespace {

using namespace tavrix::shim;

const std::string kSecret(64, 'a');
const std::string kBody = R"({"arguments":{"n":1,"text":"hello"},"call_id":"c-0","name":"echo"})";

Task<void> exchanges(benchmark::State& state, std::uint16_t port) {
  for (auto _ : state) {
    auto answer = co_await http_exchange(port, true, "/v1/tool-calls", kSecret, kBody, std::nullopt);
    if (!answer || answer->status != 200) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
}

void BM_ToolCallExchange(benchmark::State& state) {
  testing::TestHost host(testing::echo_host("[]", kSecret));
  auto& s = state;
  auto port = host.port();
  tavrix::rt::run_here<void>([&s, port] { return exchanges(s, port); });
}
BENCHMARK(BM_ToolCallExchange)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
