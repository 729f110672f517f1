// Strict JSON reading and sorted writing of one large line (about 1 MB, a
// tool result with a long text and many nested objects) and of the small
// lines the CLIs print. `--dump-inputs=DIR` writes the inputs to
// DIR/large.json and DIR/small.jsonl so that another reader can be measured
// on the same bytes.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tavrix/common/json.hpp"

namespace {

namespace tj = tavrix::json;

std::string make_large() {
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  static constexpr std::string_view kWords[] = {
      "alpha", "beta", "gamma", "delta", "caf\xC3\xA9", "\"quoted\"", "tab\there",
      "line\n", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "path\\to\\file", "x"};
  std::string text;
  while (text.size() < 400000) {
    text += kWords[next() % std::size(kWords)];
    text += ' ';
  }
  std::string out;
  tj::Writer w(out);
  w.begin_object()
      .member("type", "user")
      .key("message")
      .begin_object()
      .member("role", "user")
      .key("content")
      .begin_array()
      .begin_object()
      .member("type", "tool_result")
      .member("tool_use_id", "toolu_01ABCDEFGHIJKLMNOPQRSTUV")
      .member("is_error", false)
      .key("content")
      .begin_array()
      .begin_object()
      .member("type", "text")
      .member("text", text)
      .end_object()
      .end_array()
      .end_object()
      .end_array()
      .end_object()
      .key("structured")
      .begin_array();
  for (int i = 0; out.size() < 1000000; ++i) {
    w.begin_object()
        .member("path", "src/module_" + std::to_string(i) + "/file.cpp")
        .member("size", next() % 100000)
        .member("ratio", static_cast<double>(next() % 100000) / 997.0)
        .member("binary", (next() & 1) != 0)
        .member("note", nullptr)
        .key("meta")
        .begin_object()
        .member("owner", kWords[next() % std::size(kWords)])
        .key("tags")
        .begin_array()
        .string("a")
        .string("bb")
        .number(static_cast<std::int64_t>(next() % 1000) - 500)
        .end_array()
        .key("history")
        .begin_object()
        .member("zeta", 1)
        .member("created", "2025-01-01T00:00:00Z")
        .key("by")
        .begin_object()
        .member("name", "someone")
        .member("id", next())
        .end_object()
        .end_object()
        .end_object()
        .end_object();
  }
  w.end_array().member("session_id", "657e3998-a04c-4d43-a905-cbac60549a7b").end_object();
  return out;
}

std::vector<std::string> load_small() {
  std::vector<std::string> lines;
  const std::filesystem::path dir = std::filesystem::path(TAVRIX_TEST_DATA) / "real-cli";
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      // Typical lines: a few hundred bytes, and ones our strict reader takes.
      if (line.size() >= 100 && line.size() <= 2000 && tj::read_strict(line).ok()) {
        lines.push_back(line);
      }
    }
  }
  if (lines.empty()) {
    // Fixtures missing: a typical event line of our own.
    lines.push_back(
        R"({"type":"assistant","message":{"id":"msg_01","type":"message","role":"assistant",)"
        R"("model":"m","content":[{"type":"tool_use","id":"toolu_01","name":"mcp__tavrix__search",)"
        R"("input":{"query":"weather","limit":5}}],"stop_reason":null,"usage":{"input_tokens":10,)"
        R"("output_tokens":3}},"session_id":"657e3998-a04c-4d43-a905-cbac60549a7b"})");
  }
  return lines;
}

const std::string& large() {
  static const std::string s = make_large();
  return s;
}

const std::vector<std::string>& small() {
  static const std::vector<std::string> v = load_small();
  return v;
}

std::size_t total_bytes(const std::vector<std::string>& v) {
  std::size_t n = 0;
  for (const auto& s : v) n += s.size();
  return n;
}

void BM_ReadStrictLarge(benchmark::State& state) {
  const std::string& in = large();
  for (auto _ : state) {
    auto v = tj::read_strict(in);
    if (!v) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_WriteSortedLarge(benchmark::State& state) {
  const tj::Value v = *tj::read_strict(large());
  std::string out;
  for (auto _ : state) {
    out.clear();
    tj::write_sorted(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

// One iteration handles every small line once.
void BM_ReadStrictSmall(benchmark::State& state) {
  const auto& lines = small();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto v = tj::read_strict(l);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

void BM_WriteSortedSmall(benchmark::State& state) {
  std::vector<tj::Value> values;
  for (const auto& l : small()) values.push_back(*tj::read_strict(l));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& v : values) {
      out.clear();
      tj::write_sorted(v, out);
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

BENCHMARK(BM_ReadStrictLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteSortedLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadStrictSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteSortedSmall)->Unit(benchmark::kMicrosecond);

bool dump_inputs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::ofstream l(dir / "large.json", std::ios::binary);
  l << large() << '\n';
  std::ofstream s(dir / "small.jsonl", std::ios::binary);
  for (const auto& line : small()) s << line << '\n';
  return static_cast<bool>(l) && static_cast<bool>(s);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view kFlag = "--dump-inputs=";
    const std::string_view a = argv[i];
    if (a.starts_with(kFlag)) {
      if (!dump_inputs(std::string(a.substr(kFlag.size())))) {
        std::cerr << "cannot write the inputs\n";
        return 1;
      }
      std::cout << "large line: " << large().size() << " bytes; small lines: " << small().size()
                << " (" << total_bytes(small()) << " bytes)\n";
      return 0;
    }
    args.push_back(argv[i]);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
