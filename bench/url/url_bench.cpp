// Parse-and-serialise throughput over two corpora: the conformance data's
// inputs (with their bases) and ordinary https URLs. With --dump-inputs=DIR
// it writes both corpora as JSON lines for the Node side of run.sh. Rates
// are per wall-clock second, as Node's side measures them.

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tavrix/url/url.hpp"

namespace {

namespace json = boost::json;

// An absent base means the input is parsed on its own.
struct Input {
  std::string input;
  std::optional<std::string> base;
};

std::vector<Input> wpt_corpus() {
  std::vector<Input> out;
  std::ifstream in(std::string(TAVRIX_TEST_DATA) + "/wpt-url/urltestdata.json", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  const json::value data = json::parse(ss.str(), ec);
  // A file that cannot be read or parsed yields an empty corpus, not an error.
  if (ec || !data.is_array()) return out;
  for (const auto& item : data.as_array()) {
    // Array entries that are not objects carry no test input and are skipped.
    if (!item.is_object()) continue;
    const auto& o = item.as_object();
    Input i{std::string(o.at("input").as_string()), std::nullopt};
    if (o.at("base").is_string()) i.base = std::string(o.at("base").as_string());
    out.push_back(std::move(i));
  }
  return out;
}

// Ordinary https URLs of the kind a web application links to.
std::vector<Input> https_corpus() {
  static const char* const hosts[] = {"example.com", "www.example.org", "docs.example.net", "api.example.com",
                                      "cdn.static.example.io", "accounts.example.com", "news.example.co.uk",
                                      "shop.example.de"};
  static const char* const words[] = {"docs", "guide", "api", "v2", "users", "settings", "search", "article",
                                      "2024", "images", "index.html", "profile", "en-US", "reference", "blog"};
  static const char* const keys[] = {"q", "id", "page", "lang", "utm_source", "ref", "sort", "limit"};
  // The fixed seed, with plain modulo instead of library distributions, gives the same URLs on
  // every run and platform, so the dumped corpus equals the benchmarked one. Adding or reordering
  // a draw changes every URL after it.
  std::mt19937 rng(42);
  auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
  std::vector<Input> out;
  for (int i = 0; i < 2000; ++i) {
    std::string u = "https://";
    u += pick(hosts);
    if (rng() % 10 == 0) u += ":8443";
    // One to four path segments: a draw of 7 gives 7 % 4 = 3, so depth 4.
    const int depth = 1 + static_cast<int>(rng() % 4);
    for (int d = 0; d < depth; ++d) {
      u += '/';
      u += pick(words);
    }
    if (rng() % 2) {
      u += '?';
      // About half the URLs get a query, of one to three pairs; the ampersand goes before every
      // pair but the first.
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) {
        if (k) u += '&';
        u += pick(keys);
        u += '=';
        u += std::to_string(rng() % 100000);
      }
    }
    if (rng() % 4 == 0) {
      u += '#';
      u += pick(words);
    }
    out.push_back({std::move(u), std::nullopt});
  }
  return out;
}

// Times parsing each input against its prepared base and fetching its href. `bases` runs parallel
// to `corpus`, so entry k of one belongs to entry k of the other.
void run(benchmark::State& state, const std::vector<Input>& corpus) {
  // Bases are parsed once, as a caller holding a page's URL would.
  std::vector<std::optional<tavrix::url::Url>> bases;
  std::size_t bytes = 0;
  for (const auto& i : corpus) {
    bytes += i.input.size();
    if (i.base) {
      auto b = tavrix::url::parse(*i.base);
      // A base that fails to parse is stored as empty, and its input is then parsed without a
      // base.
      bases.push_back(b.ok() ? std::optional<tavrix::url::Url>(*b) : std::nullopt);
    } else {
      // The empty entry keeps the indexes of the two vectors aligned.
      bases.emplace_back();
    }
  }
  for (auto _ : state) {
    for (std::size_t k = 0; k < corpus.size(); ++k) {
      auto r = tavrix::url::parse(corpus[k].input, bases[k] ? &*bases[k] : nullptr);
      // Without these sinks the compiler could drop work whose result is unused; href() is read
      // only when the parse succeeded.
      if (r.ok()) benchmark::DoNotOptimize(r->href().data());
      benchmark::DoNotOptimize(r);
    }
  }
  // Ten iterations over the 2000 https URLs count as 20000 items; the byte count covers the inputs
  // but not their bases.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_ParseHref_Wpt(benchmark::State& state) {
  // Static because the library may call this function several times while settling the iteration
  // count; the corpus is built once, outside the timed loop.
  static const auto corpus = wpt_corpus();
  run(state, corpus);
}
BENCHMARK(BM_ParseHref_Wpt)->UseRealTime();

void BM_ParseHref_Https(benchmark::State& state) {
  static const auto corpus = https_corpus();
  run(state, corpus);
}
BENCHMARK(BM_ParseHref_Https)->UseRealTime();

// Writes one object per line; the serialiser escapes line feeds inside strings, so a record never
// spans lines. The directory must already exist, as ofstream does not create it.
void dump(const std::string& path, const std::vector<Input>& corpus) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& i : corpus) {
    json::object o;
    o["input"] = i.input;
    o["base"] = i.base ? json::value(*i.base) : json::value(nullptr);
    out << json::serialize(o) << '\n';
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Looked for before the benchmark library sees the arguments, so a dump run exits without
  // measuring anything.
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--dump-inputs=", 14) == 0) {
      // 14 is the length of "--dump-inputs=", leaving just the directory.
      const std::string dir = argv[i] + 14;
      dump(dir + "/wpt.jsonl", wpt_corpus());
      dump(dir + "/https.jsonl", https_corpus());
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
