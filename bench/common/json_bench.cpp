// Strict and lenient JSON reading and sorted writing of one large line (about
// 1 MB, a tool result with a long text and many nested objects) and of the
// small lines the CLIs print, each beside Boost.JSON's own plain parse or
// serialize of the same text (no checks of ours, no sorting), so that the cost
// of our rules shows on any machine. `--dump-inputs=DIR` writes the inputs to
// DIR/large.json and DIR/small.jsonl so that another reader can be measured
// on the same bytes.

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

// Builds the same text on every run, because all its choices come from one generator with a fixed
// seed. Changing the number or order of next() calls changes everything after that point.
std::string make_large() {
  // The seed must not be zero: shifts and xors of zero give zero, and the generator would then
  // stay there.
  std::uint64_t seed = 0x2545F4914F6CDD1DULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  // The words mix plain ASCII, characters that JSON must escape (quote, tab, newline, backslash)
  // and UTF-8 sequences of two, three and four bytes, so both the fast and the slow paths of a
  // string reader get work.
  static constexpr std::string_view kWords[] = {
      "alpha", "beta", "gamma", "delta", "caf\xC3\xA9", "\"quoted\"", "tab\there",
      "line\n", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", "path\\to\\file", "x"};
  std::string text;
  // The 400000 bytes are counted before escaping, so the text takes up more than that in the
  // output.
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
  // The size is tested between objects, so the array ends after the first whole object that brings
  // the output to 1,000,000 bytes. This relies on the writer putting its text into out as it goes.
  for (int i = 0; out.size() < 1000000; ++i) {
    // Keys are deliberately not in alphabetical order (path, size, ratio; later zeta before
    // created), which leaves the sorted writer something to reorder. The numbers cover small
    // integers, fractions up to about 100.3, values from -500 to 499 and full 64-bit unsigned ids.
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
  // With an error code a missing folder gives an empty loop instead of an exception, which is how
  // the built-in line further down gets used.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      // Typical lines: a few hundred bytes, and ones our strict reader takes.
      if (line.size() >= 100 && line.size() <= 2000 && tj::read_strict(line).ok()) {
        // Having passed the strict reader here, a line can later go through must without an abort,
        // and write_small can take its value without testing the result.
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

// Built on the first call and kept until exit. Callers fetch it before their timed loop, so
// building it is never part of a figure, and the dump writes the very bytes that are measured.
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

// Inputs are known to read; a failure would make every figure meaningless.
tj::Value must(tavrix::Result<tj::Value, tj::ReadError> r) {
  // Stops the whole program, so a failed read can't pass for a fast one.
  if (!r) std::abort();
  return std::move(*r);
}

// Boost.JSON as it comes: default options (UTF-8 checked, depth 32, which
// every input here stays within).
tj::Value boost_parse(std::string_view text) {
  boost::system::error_code ec;
  tj::Value v = boost::json::parse(text, ec);
  if (ec) std::abort();
  return v;
}

// The parsed value is local to the loop body, so each iteration pays for freeing the tree as well
// as for building it. This holds alike for the readers compared.
template <class Read>
void read_large(benchmark::State& state, Read read) {
  const std::string& in = large();
  for (auto _ : state) {
    auto v = read(in);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}

void BM_ReadStrictLarge(benchmark::State& state) {
  read_large(state, [](std::string_view t) { return must(tj::read_strict(t)); });
}
void BM_ReadLenientLarge(benchmark::State& state) {
  read_large(state, [](std::string_view t) { return must(tj::read_lenient(t)); });
}
void BM_BoostParseLarge(benchmark::State& state) { read_large(state, boost_parse); }

void sorted(const tj::Value& v, std::string& out) { tj::write_sorted(v, out); }
// Boost.JSON returns a new string each time, so its figure includes that allocation, while sorted
// is handed the caller's buffer to write into.
void boost_serialize(const tj::Value& v, std::string& out) { out = boost::json::serialize(v); }

template <class Write>
void write_large(benchmark::State& state, Write write) {
  // Parsed once ahead of the loop, so only writing is timed, and both writers get a value made by
  // the same reader.
  const tj::Value v = *tj::read_strict(large());
  std::string out;
  for (auto _ : state) {
    // Emptying the string keeps each pass to one document, whether the writer appends or replaces,
    // and in practice its capacity stays for the next pass.
    out.clear();
    write(v, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Here the rate is over bytes written, not read: out still holds the last pass, and every pass
  // writes the same length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_WriteSortedLarge(benchmark::State& state) { write_large(state, sorted); }
void BM_BoostSerializeLarge(benchmark::State& state) { write_large(state, boost_serialize); }

// One iteration handles every small line once.
template <class Read>
void read_small(benchmark::State& state, Read read) {
  const auto& lines = small();
  for (auto _ : state) {
    for (const auto& l : lines) {
      auto v = read(l);
      benchmark::DoNotOptimize(v);
    }
  }
  // Summing the lines happens after the timed loop, so it costs the figure nothing.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(lines)));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines.size()));
}

void BM_ReadStrictSmall(benchmark::State& state) {
  read_small(state, [](std::string_view t) { return must(tj::read_strict(t)); });
}
void BM_ReadLenientSmall(benchmark::State& state) {
  read_small(state, [](std::string_view t) { return must(tj::read_lenient(t)); });
}
void BM_BoostParseSmall(benchmark::State& state) { read_small(state, boost_parse); }

// All values are parsed first and kept in memory, so the loop walks existing trees and measures
// writing only.
template <class Write>
void write_small(benchmark::State& state, Write write) {
  std::vector<tj::Value> values;
  for (const auto& l : small()) values.push_back(*tj::read_strict(l));
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Restarted on each pass so that it ends as the output of a single pass. With two values of
    // 300 and 500 bytes it ends at 800, and ten iterations report 8000 bytes; a running sum would
    // be multiplied by the iterations again.
    bytes = 0;
    for (const auto& v : values) {
      out.clear();
      write(v, out);
      bytes += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}

void BM_WriteSortedSmall(benchmark::State& state) { write_small(state, sorted); }
void BM_BoostSerializeSmall(benchmark::State& state) { write_small(state, boost_serialize); }

BENCHMARK(BM_ReadStrictLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadLenientLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostParseLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteSortedLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostSerializeLarge)->Unit(benchmark::kMicrosecond);
// The times of the small benchmarks are for one pass over all lines; the items rate gives the cost
// per line.
BENCHMARK(BM_ReadStrictSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadLenientSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostParseSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteSortedSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostSerializeSmall)->Unit(benchmark::kMicrosecond);

// The folder error is not tested by itself: if the folder can't be made, the files fail to open
// and the result is false.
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

// The dump flag is handled before the benchmark library sees the arguments, because the library
// would report it as unrecognized. It writes the inputs and exits without measuring.
int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view kFlag = "--dump-inputs=";
    const std::string_view a = argv[i];
    // The equals sign is part of the match: "--dump-inputs=out" gives the folder "out", while the
    // bare flag falls through to the library.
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
  // Initialize removes the arguments it knows and lowers n, so what the next call sees are the
  // leftovers, with the program name still first.
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
