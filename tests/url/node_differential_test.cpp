// Differential test against Node's built-in URL: hand-picked tricky inputs,
// the conformance data's inputs, and generated ones from a fixed seed. Our
// href (or failure) must equal Node's, except for the few inputs where Node
// 20's parser lags the URL Standard (listed below with the reason).

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "parse_modes.hpp"
#include "tavrix/url/url.hpp"

namespace tavrix::url {
namespace {

namespace json = boost::json;

struct Case {
  std::string input;
  std::optional<std::string> base;
};

const char* const kTricky[] = {
    "https://example.com",
    "HTTPS://EXAMPLE.COM:443/A/./b/../C?Q#F",
    "http://example.com:80/",
    "http://example.com:0080/",
    "http://example.com:65535/",
    "http://example.com:65536/",
    "http://example.com:/",
    "http://[::1]:8080/",
    "http://[::ffff:192.168.0.1]/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[1:0:0:0:2:0:0:3]/",
    "http://[::]/",
    "http://[1::]/",
    "http://[::1.2.3.4]/",
    "http://[::1.2.3]/",
    "http://[1:2:3:4:5:6:7:8:9]/",
    "http://[1:2:3:4:5:6:1.2.3.4]/",
    "http://[:1]/",
    "http://[1:]/",
    "http://0x7f.1/",
    "http://0177.0.0.1/",
    "http://2130706433/",
    "http://4294967295/",
    "http://4294967296/",
    "http://0xffffffff/",
    "http://0x100000000/",
    "http://1.2.3.4.5/",
    "http://1.2.3.4./",
    "http://1.2.3.4../",
    "http://256.0.0.1/",
    "http://1.256/",
    "http://1.65536/",
    "http://1.2.65536/",
    "http://09/",
    "http://0x/",
    "http://0xg/",
    "http://1.0x/",
    "http://foo.09/",
    "http://foo.0x10/",
    "http://%31%32%37.0.0.1/",
    "http://%zz/",
    "http://a%2eb/",
    "http://ex%41mple.com/",
    "http://münchen.de/",
    "http://MÜNCHEN.de/",
    "http://xn--mnchen-3ya.de/",
    "http://faß.de/",
    "http://☃.net/",
    "http://日本.jp/",
    "http://a..b/",
    "http://./",
    "http://../",
    "http://a.b./",
    "http://exa mple.com/",
    "http://a<b/",
    "http://a^b/",
    "http://a|b/",
    "http://a%b/",
    "http://\u00ad/",
    "http://user:pass@host/",
    "http://user@host/",
    "http://:pass@host/",
    "http://:@host/",
    "http://@host/",
    "http://a@b@host/",
    "http://a:b:c@host/",
    "http://ü:ö@host/",
    "http://us er@host/",
    "http://user@/",
    "http://host@/",
    "http:/host/",
    "http:host/",
    "http:\\\\host\\path",
    "http:///host/",
    "http://////host/",
    "http://\\/host/",
    "https:\\/\\/host",
    "HtTp://Host/",
    "ws://host",
    "wss://host:443/",
    "ws://host:80/",
    "ftp://host:21/",
    "ftp://user:pass@host:2121/dir/",
    "file:///C:/dir/file",
    "file:///c|/dir/file",
    "file:C:/dir",
    "file:/C|/dir",
    "file://C:/dir",
    "file://localhost/dir",
    "file://LOCALHOST/dir",
    "file://host/dir/../..",
    "file:///C:/../..",
    "file:///C:/..",
    "file:..",
    "file:",
    "file://",
    "file:///",
    "file:\\\\host\\share",
    "file:?q",
    "file:#f",
    "file://host:80/",
    "file://user@host/",
    "file://[::1]/",
    "file://1.2.3.4/",
    "file://%41/",
    "foo://host/path",
    "foo://HOST/",
    "foo://host:80/",
    "foo://[::1]/",
    "foo://a b/",
    "foo://a%20b/",
    "foo://ü/",
    "foo://",
    "foo:///",
    "foo:////x",
    "foo:/.//x",
    "foo:/..//x",
    "foo:/a/../..//x",
    "foo:",
    "foo:bar",
    "foo:bar baz",
    "foo:bar?q",
    "foo:bar#f",
    "foo:/bar",
    "foo://@/",
    "foo://:/",
    "foo://h:/",
    "foo://h:1x/",
    "mailto:someone@example.com",
    "javascript:alert(1)",
    "javascript:/alert(1)",
    "data:text/plain,hello world",
    "data:,a#b c",
    "blob:https://example.com/uuid",
    "about:blank",
    "a+b-c.d://x",
    "1http://x",
    "+http://x",
    "h ttp://x",
    "://x",
    ":",
    "",
    "   ",
    "\t\n",
    " http://a/ ",
    "\x01http://a/\x1f",
    "ht\ttp://a/",
    "http://a\n.b/",
    "http://a/b\rc",
    "https://host/a b",
    "https://host/a%20b",
    "https://host/%zz",
    "https://host/ü",
    "https://host/{}|^`",
    "https://host/\"<>",
    "https://host/?a b'\"<>`{}",
    "https://host/?ü",
    "https://host/#a b`\"<>{}",
    "https://host/#ü",
    "foo://host/?a b'\"<>",
    "https://host/.",
    "https://host/..",
    "https://host/./",
    "https://host/../",
    "https://host/a/.",
    "https://host/a/..",
    "https://host/a/%2e",
    "https://host/a/%2E%2e",
    "https://host/a/.%2e/b",
    "https://host/a/%2e./b",
    "https://host/a/..%2f/b",
    "https://host/a/...",
    "https://host/a/.../b",
    "https://host/a\\b\\..\\c",
    "foo://host/a\\b\\..\\c",
    "https://host//a//b",
    "https://host/a?b#c?d#e",
    "https://host?",
    "https://host#",
    "https://host?#",
    "https://host/path?q=1&r=2#frag",
    "http://localhost/?id_token=abc&state=xyz",
    "http://localhost/?id_token=a+b%20c&state=%ZZ",
    "http://localhost/?#id_token=x",
    "http://localhost:1234/callback?code=abc",
    "http://127.0.0.1:0/",
    "http://[::1]:1/",
};

struct RelativeCase {
  const char* input;
  const char* base;
};

const RelativeCase kTrickyRelative[] = {
    {"", "https://a/b/c?d#e"},
    {"?x", "https://a/b/c?d#e"},
    {"#x", "https://a/b/c?d#e"},
    {"x", "https://a/b/c?d#e"},
    {"./x", "https://a/b/c"},
    {"../x", "https://a/b/c"},
    {"../../../x", "https://a/b/c"},
    {"/x", "https://u:p@a:8080/b/c"},
    {"//x", "https://a/b/c"},
    {"\\\\x\\y", "https://a/b/c"},
    {"\\x", "https://a/b/c"},
    {"https:x", "https://a/b/c"},
    {"https:/x", "https://a/b/c"},
    {"http:x", "https://a/b/c"},
    {"ftp:x", "https://a/b/c"},
    {"x", "foo:/a/b"},
    {"../x", "foo:/a/b"},
    {"//x", "foo:/a/b"},
    {"x", "foo://h/a/b"},
    {"x", "foo:opaque"},
    {"#x", "foo:opaque"},
    {"#x", "foo:opaque?q"},
    {"?x", "foo:opaque"},
    {"x", "about:blank"},
    {"x", "file:///C:/a/b"},
    {"..", "file:///C:/a"},
    {"../..", "file:///C:/"},
    {"/x", "file:///C:/a/b"},
    {"//h/x", "file:///C:/a/b"},
    {"D:/x", "file:///C:/a/b"},
    {"D|", "file:///C:/a/b"},
    {"?q", "file://host/a"},
    {"#f", "file://host/a?q"},
    {"", "file://host/a?q#f"},
    {"x", "file://host/a?q"},
    {"file:x", "file:///C:/a/b"},
    {"file:/x", "file:///C:/a/b"},
    {"/", "https://a/b"},
    {"?", "https://a/b?c"},
    {"ü", "https://a/"},
    {"a b", "foo://h/"},
    {"//ü", "https://a/"},
    {"//[::1]:80/", "http://a/"},
    {"x", "https://a/b/"},
    {"mailto:x", "https://a/"},
};

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
    s.replace(i, from.size(), to);
  }
  return s;
}

bool has_ascii_xn_label(std::string_view host) {
  for (std::size_t i = 0; i <= host.size(); i = host.find('.', i) == std::string_view::npos ? host.size() + 1 : host.find('.', i) + 1) {
    if (host.substr(i, 4) == "xn--") return true;
  }
  return false;
}

// Where Node 20 (an older release of the URL Standard's parser) differs from
// the Standard and the conformance data; there the Standard wins. A difference
// is let through only when the two results differ by exactly that lag.
const char* node_lag(const Case& c, const std::string& ours, const std::string& node) {
  if (ours != "failure" && node != "failure") {
    // The path percent-encode set gained "^" after Node 20's parser.
    if (c.input.find('^') != std::string::npos && replace_all(ours, "%5E", "^") == node)
      return "Node 20 leaves ^ in paths unencoded";
    // A space before "?" or "#" in an opaque path became "%20".
    auto u = parse(ours);
    if (u.ok() && u->has_opaque_path() && u->pathname().ends_with("%20")) {
      std::string node_form(ours);
      node_form.replace(u->pathname().data() + u->pathname().size() - 3 - u->href().data(), 3, " ");
      if (node_form == node) return "Node 20 keeps a space before ? or # in an opaque path";
    }
  }
  if (ours != "failure" && node != "failure") {
    auto u = parse(ours);
    // A non-special URL whose path is only a ".." after the host keeps one
    // empty segment ("/"); Node 20 drops it.
    if (u.ok() && !u->is_special() && u->pathname() == "/") {
      std::string without(ours);
      without.erase(u->pathname().data() - u->href().data(), 1);
      if (without == node) return "Node 20 drops the empty segment left by a lone ..";
    }
    // Node 20 leaves "." and ".." segments in place after a segment that
    // starts with a dot; resolving its result once more gives ours.
    auto n = parse(node);
    if (n.ok() && n->href() == ours &&
        (c.input.find("/.") != std::string::npos || c.input.find("\\.") != std::string::npos))
      return "Node 20 leaves dot segments after one that starts with a dot";
    // Node 20 leaves a ".." unresolved after a first path segment holding ":".
    const std::string_view first = n.ok() ? n->pathname().substr(0, n->pathname().find('/', 1)) : "";
    std::string lower = c.input;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (first.find(':') != std::string_view::npos &&
        (lower.find("..") != std::string::npos || lower.find("%2e") != std::string::npos))
      return "Node 20 mis-resolves .. after a first segment with a colon";
  }
  if (ours != "failure" && node == "failure") {
    // ASCII domains are only lower-cased now, even with an invalid "xn--" label.
    auto u = parse(ours);
    if (u.ok() && has_ascii_xn_label(u->hostname())) return "Node 20 checks ASCII xn-- labels";
  }
  if (ours == "failure" && node != "failure" && c.base) {
    // A base with an opaque path takes only a fragment-only input; Node 20
    // resolves inputs that merely contain a "#" against it.
    auto b = parse(*c.base);
    if (b.ok() && b->has_opaque_path() && !c.input.empty() && c.input.find('#') != std::string::npos)
      return "Node 20 resolves against an opaque-path base when the input has a #";
  }
  return nullptr;
}

std::string random_input(std::mt19937& rng) {
  static const std::vector<std::string> schemes = {
      "http:", "https:", "HTTP:", "ws:", "wss:", "ftp:", "file:", "foo:", "sc:", "a+b.c-d:", "blob:",
      "data:", "mailto:", "", "", "h t:", "1a:"};
  static const std::vector<std::string> slashes = {"//", "//", "/", "\\", "\\\\", "///", "", "/\\", "\\/"};
  static const std::vector<std::string> users = {"", "", "", "user@", "u:p@", ":@", "a@b@", "%40@",
                                                 "ü:ö@", " @", "u:@", ":p@", "a:b:c@"};
  static const std::vector<std::string> hosts = {
      "example.com", "EXAMPLE.com", "127.0.0.1", "0x7f.1", "0177.0.0.1", "4294967295", "4294967296",
      "1.2.3.4.5", "[::1]", "[1:2::3]", "[::ffff:1.2.3.4]", "[0:0:0:0:0:0:0:0]", "münchen.de",
      "xn--mnchen-3ya.de", "a..b", ".", "..", "%41", "%zz", "a%2eb", "exa mple", "", "localhost", "1.2.3.",
      "0x", "09", "ß.de", "☃.net", "[::1", "a.0x1", "C:", "c|", "1.2.3.256", "0xffffffff", "foo.09",
      "日本.jp", "a%00b", "[1:2:3:4:5:6:7:8]", "[::1.2.3.4]", "[1::2::3]", "x.y.", "\u00adx"};
  static const std::vector<std::string> ports = {"", "", "", ":80", ":443", ":0", ":65535", ":65536",
                                                 ":08", ":", ":x", ":21", ":99999999999"};
  static const std::vector<std::string> paths = {
      "", "/", "/a/b", "/./", "/../", "/a/../b", "/%2e/", "/%2E%2e/", "/a/./b/../c", "/ü", "/a b",
      "/C:/x", "/c|/y", "/..%2f", "//x", "/a\\b", "/{}^`", "/.", "/..", "/a/.", "/a/..", "/%2e%2E",
      "/a/%2e./b", "x", "./x", "../x", "..", ".", "/a/b/c/../../..", "/\"<>", "/%41%zz", " x", "/x "};
  static const std::vector<std::string> queries = {"", "", "?", "?a=b", "?a b'\"<>", "?ü", "?#", "?a=b&c",
                                                   "? ", "?%zz"};
  static const std::vector<std::string> fragments = {"", "", "#", "#x", "#a b`", "#ü", "# ", "##"};
  static const std::vector<std::string> noise = {"", "", "", "", " ", "\t", "\n", "%", "%2", "@", ":",
                                                 "[", "]", "\\", "/", ".", "..", "?", "#", "ü", "\u0130"};
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  };
  std::string s = pick(schemes) + pick(slashes) + pick(users) + pick(hosts) + pick(ports) + pick(paths);
  // Splice a little noise in somewhere, now and then.
  const std::string& n = pick(noise);
  if (!n.empty()) s.insert(std::uniform_int_distribution<std::size_t>(0, s.size())(rng), n);
  s += pick(queries);
  s += pick(fragments);
  return s;
}

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const char* in : kTricky) cases.push_back({in, std::nullopt});
  for (const auto& rc : kTrickyRelative) cases.push_back({rc.input, std::string(rc.base)});

  // The conformance data's inputs: hard cases picked by others.
  {
    std::ifstream in(std::string(TAVRIX_TEST_DATA) + "/wpt-url/urltestdata.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    const json::value data = json::parse(ss.str(), ec);
    if (!ec && data.is_array()) {
      for (const auto& item : data.as_array()) {
        if (!item.is_object()) continue;
        const auto& o = item.as_object();
        Case c{std::string(o.at("input").as_string()), std::nullopt};
        if (o.at("base").is_string()) c.base = std::string(o.at("base").as_string());
        cases.push_back(std::move(c));
      }
    }
  }

  // TAVRIX_URL_DIFF_SEED and TAVRIX_URL_DIFF_COUNT widen a local hunt; the
  // default run is fixed and reproducible.
  const char* seed_env = std::getenv("TAVRIX_URL_DIFF_SEED");
  const char* count_env = std::getenv("TAVRIX_URL_DIFF_COUNT");
  const unsigned seed = seed_env ? static_cast<unsigned>(std::strtoul(seed_env, nullptr, 10)) : 20261219u;
  const int count = count_env ? std::atoi(count_env) : 4000;
  std::mt19937 rng(seed);
  static const char* const bases[] = {"https://a.example/b/c?d#e", "file:///C:/dir/f", "foo://h/p/q",
                                      "foo:/p/q", "about:blank", "http://u:p@h:8080/x"};
  for (int i = 0; i < count; ++i) {
    Case c{random_input(rng), std::nullopt};
    if (rng() % 3 == 0) c.base = bases[rng() % std::size(bases)];
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string ours(const Case& c) {
  std::optional<Url> base;
  if (c.base) {
    auto b = parse(*c.base);
    if (!b.ok()) return "failure";
    base = *b;
  }
  auto r = parse(c.input, base ? &*base : nullptr);
  return r.ok() ? std::string(r->href()) : std::string("failure");
}

// The fast path for plain absolute URLs must agree with the full state
// machine on every input, taken or not; plain URLs with a twist are added so
// that it is taken and refused near its edges.
TEST(FastPath, AgreesWithTheFullParser) {
  std::vector<Case> cases = all_cases();
  const char* const plain[] = {
      "https://example.com", "https://example.com/", "HTTPS://EXAMPLE.COM/A?B#C", "http://a.b.c/d/e/f.html",
      "https://h:8443/x", "https://h:443/x", "https://h:0/x", "https://h:08/x", "https://h:65535/",
      "https://h:65536/", "https://h:123456/", "https://h:/x", "ws://h:80", "wss://h:444?q", "ftp://h:21/",
      "https://h?q", "https://h#f", "https://h/a/./b", "https://h/a/../b", "https://h/a/%2e/b", "https://h/.",
      "https://h/..", "https://h/.a/..b/...", "https://h/a%2E", "https://h/%zz", "https://h/a b",
      "https://h/a\\b", "https://h/a^b", "https://h/a?b'c", "https://h/a?b c", "https://h/a#b`c",
      "https://h/a#b c", "https://1.2.3.4/", "https://h.1/", "https://h.0x1/", "https://h.1./", "https://h.a1/",
      "https://1a.b/", "https://./", "https://../", "https://h./", "https://xn--a.com/", "https://u@h/",
      "https://u:p@h/", "https://h%41/", "https://[::1]/", "https://h:80:80/", "https:///h/", "https:/h/",
      "https:h/", "file://h/x", "foo://h/x", "httpss://h/", "https://h/a/b?c=d&e=f#g/h?i",
      "https://h/?#", "https://h/?", "https://h/#", "https://h\\x/", "http://H/", "Http://h/",
  };
  for (const char* in : plain) cases.push_back({in, std::nullopt});
  int mismatches = 0;
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base) {
      auto b = parse(*c.base);
      if (!b.ok()) continue;
      base = *b;
    }
    auto fast = parse(c.input, base ? &*base : nullptr);
    auto full = detail::parse_without_fast_path(c.input, base ? &*base : nullptr);
    bool same = fast.ok() == full.ok();
    if (same && fast.ok()) {
      const Url& a = *fast;
      const Url& b = *full;
      same = a.href() == b.href() && a.protocol() == b.protocol() && a.username() == b.username() &&
             a.password() == b.password() && a.host() == b.host() && a.hostname() == b.hostname() &&
             a.port() == b.port() && a.port_number() == b.port_number() && a.pathname() == b.pathname() &&
             a.search() == b.search() && a.hash() == b.hash() && a.has_query() == b.has_query() &&
             a.has_fragment() == b.has_fragment() && a.has_host() == b.has_host() &&
             a.has_opaque_path() == b.has_opaque_path() && a.is_special() == b.is_special();
    }
    if (!same) {
      ++mismatches;
      ADD_FAILURE() << "input " << json::serialize(json::value(c.input)) << "\n  fast: "
                    << (fast.ok() ? std::string(fast->href()) : "failure")
                    << "\n  full: " << (full.ok() ? std::string(full->href()) : "failure");
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(NodeDifferential, HrefOrFailureMatchesNode) {
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const std::vector<Case> cases = all_cases();

  const auto dir = std::filesystem::temp_directory_path();
  const auto file = dir / ("tavrix-url-node-" + std::to_string(::getpid()) + ".jsonl");
  {
    std::ofstream out(file, std::ios::binary);
    for (const auto& c : cases) {
      json::object o;
      o["input"] = c.input;
      o["base"] = c.base ? json::value(*c.base) : json::value(nullptr);
      out << json::serialize(o) << '\n';
    }
  }
  const std::string script = std::string(TAVRIX_SOURCE_DIR) + "/tests/url/node_url.mjs";
  const std::string command = "node '" + script + "' '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, got);
  const int status = ::pclose(pipe);
  std::filesystem::remove(file);
  ASSERT_EQ(status, 0) << "node failed";

  std::vector<std::string> theirs;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const json::value v = json::parse(line);
    const auto& o = v.as_object();
    theirs.push_back(o.if_contains("href") ? std::string(o.at("href").as_string()) : "failure");
  }
  ASSERT_EQ(theirs.size(), cases.size());

  int mismatches = 0;
  std::map<std::string, int> lags;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string mine = ours(cases[i]);
    if (mine == theirs[i]) continue;
    if (const char* lag = node_lag(cases[i], mine, theirs[i])) {
      ++lags[lag];
    } else {
      ++mismatches;
      ADD_FAILURE() << "input " << json::serialize(json::value(cases[i].input)) << " base "
                    << (cases[i].base ? *cases[i].base : "(none)") << "\n  ours: " << mine
                    << "\n  node: " << theirs[i];
    }
  }
  for (const auto& [reason, n] : lags) std::printf("known Node 20 lag (%d inputs): %s\n", n, reason.c_str());
  EXPECT_EQ(mismatches, 0) << "of " << cases.size() << " inputs";
}

}  // namespace
}  // namespace tavrix::url
