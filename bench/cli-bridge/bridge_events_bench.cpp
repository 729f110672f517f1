// The bridge's whole step per CLI output line: parse, lockdown check, JSON
// text of what is queued. Inputs: every recorded real CLI line, and one 1 MiB
// tool-result line. Beside it, Boost.JSON's plain parse and serialize of the
// same lines (what Node's side does, in the library we build on).
// `--dump-lines <dir>` writes both inputs for the Node side.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tavrix/bridge/claude_parser.hpp"
#include "tavrix/bridge/codex_parser.hpp"
#include "tavrix/bridge/lockdown.hpp"

namespace fs = std::filesystem;
using namespace tavrix::bridge;

namespace {

// One recorded session. Its lines stay together and in order because the Codex parser state and
// the lockdown carry over from line to line.
struct Run {
  bool is_codex = false;
  std::vector<std::string> lines;
};

// Throws if the data folder is missing, since the iterator is made without an error code, so a
// benchmark never runs on an absent recording.
std::vector<Run> recorded_runs() {
  std::vector<Run> runs;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(fs::path(TAVRIX_TEST_DATA) / "real-cli")) {
    if (e.path().extension() == ".jsonl") files.push_back(e.path());
  }
  // Directory order is unspecified; sorting by path gives every run of the program the same
  // sequence of lines.
  std::sort(files.begin(), files.end());
  for (const auto& p : files) {
    Run r;
    // The file name alone picks the parser: a "codex-" prefix selects Codex and any other .jsonl
    // file goes to the Claude parser.
    r.is_codex = p.filename().string().starts_with("codex-");
    std::ifstream in(p, std::ios::binary);
    for (std::string line; std::getline(in, line);) r.lines.push_back(line);
    runs.push_back(std::move(r));
  }
  return runs;
}

// A Claude tool result of 1 MiB of text with quotes, escapes and non-ASCII.
Run big_tool_result() {
  const std::string piece = R"(result row 0042: \"quoted\" path C:\\tmp\\x, caf\u00e9 é ✓ 日本語\n)";
  std::string text;
  while (text.size() < (1u << 20)) text += piece;
  Run r;
  // The text is appended in whole pieces, so no escape is cut in half, and it passes 1 MiB by less
  // than one piece.
  r.lines.push_back(R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_big","type":"tool_result","content":[{"type":"text","text":")" +
                    text + R"("}]}]},"session_id":"370a1266-fd76-4766-89ca-49be612124f3"})");
  return r;
}

std::size_t bytes_of(const std::vector<Run>& runs) {
  std::size_t n = 0;
  for (const auto& r : runs)
    for (const auto& l : r.lines) n += l.size();
  return n;
}

std::size_t lines_of(const std::vector<Run>& runs) {
  std::size_t n = 0;
  for (const auto& r : runs) n += r.lines.size();
  return n;
}

// Parser state and lockdown are made anew for each run within each iteration; otherwise one
// session, or the pass before it, would change how later events are judged.
void whole_step(benchmark::State& state, const std::vector<Run>& runs) {
  std::string out;
  for (auto _ : state) {
    for (const Run& run : runs) {
      CodexParserState codex;
      TurnLockdown lockdown;
      for (const std::string& line : run.lines) {
        BridgeEvents events = run.is_codex ? parse_codex_line(codex, line) : parse_claude_line(line);
        for (auto& e : events) {
          Admission a = accept_event(lockdown, run.is_codex, std::move(e));
          // An event can be admitted with nothing to queue; then no JSON is written for it, but
          // its line still counts in the totals.
          if (a.queue) {
            out = to_json(*a.queue);
            benchmark::DoNotOptimize(out.data());
          }
        }
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines_of(runs)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(runs)));
}

void boost_plain(benchmark::State& state, const std::vector<Run>& runs) {
  std::string out;
  for (auto _ : state) {
    for (const Run& run : runs) {
      for (const std::string& line : run.lines) {
        boost::system::error_code ec;
        const boost::json::value v = boost::json::parse(line, ec);
        // A line that Boost.JSON rejects is skipped without being written, yet it stays in the
        // item and byte counts below.
        if (ec) continue;
        out = boost::json::serialize(v);
        benchmark::DoNotOptimize(out.data());
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines_of(runs)));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes_of(runs)));
}

void dump(const fs::path& dir) {
  fs::create_directories(dir);
  const auto write = [&](const char* name, const std::vector<Run>& runs) {
    std::ofstream o(dir / name, std::ios::binary);
    for (const auto& r : runs)
      for (const auto& l : r.lines) o << l << '\n';
  };
  write("recorded.jsonl", recorded_runs());
  // The braces make a list of one run, so this file holds a single line.
  write("big.jsonl", {big_tool_result()});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--dump-lines") == 0) {
    dump(argv[2]);
    return 0;
  }
  // Static storage lets the lambdas below use the inputs without a capture, and loading them here
  // keeps file reading out of the timings.
  static const std::vector<Run> recorded = recorded_runs();
  static const std::vector<Run> big = {big_tool_result()};
  benchmark::RegisterBenchmark("recorded_lines", [](benchmark::State& s) { whole_step(s, recorded); });
  benchmark::RegisterBenchmark("big_tool_result", [](benchmark::State& s) { whole_step(s, big); });
  benchmark::RegisterBenchmark("recorded_lines_boost", [](benchmark::State& s) { boost_plain(s, recorded); });
  benchmark::RegisterBenchmark("big_tool_result_boost", [](benchmark::State& s) { boost_plain(s, big); });
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
