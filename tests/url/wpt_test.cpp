// The web-platform-tests URL conformance data, run unchanged: every parsing
// case of urltestdata.json (with and without base) and every host of
// toascii.json.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <unicode/uchar.h>

#include "tavrix/common/utf8.hpp"
#include "tavrix/url/url.hpp"

namespace tavrix::url {
namespace {

namespace json = boost::json;

bool is_surrogate_escape(const std::string& t, std::size_t i, char lo, char hi) {
  if (i + 6 > t.size() || t[i] != '\\' || t[i + 1] != 'u' || (t[i + 2] | 0x20) != 'd') return false;
  const char c = static_cast<char>(t[i + 3] | 0x20);
  return c >= lo && c <= hi;
}

// A lone surrogate escape becomes U+FFFD, as the URL constructor's string
// conversion does (the JSON reader refuses lone surrogates).
std::string replace_lone_surrogates(const std::string& t) {
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '\\') {
      out.append("\\\\");
      ++i;
      continue;
    }
    const bool high = is_surrogate_escape(t, i, '8', 'b');
    const bool low = is_surrogate_escape(t, i, 'c', 'f');
    if (high && is_surrogate_escape(t, i + 6, 'c', 'f')) {
      out.append(t, i, 12);
      i += 11;
    } else if (high || low) {
      out.append("\\uFFFD");
      i += 5;
    } else {
      out.push_back(t[i]);
    }
  }
  return out;
}

json::value load(const std::string& name) {
  const std::string path = std::string(TAVRIX_TEST_DATA) + "/wpt-url/" + name;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  json::value v = json::parse(replace_lone_surrogates(ss.str()), ec);
  EXPECT_FALSE(ec) << path << ": " << ec.message();
  return v;
}

std::string str(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Cases we knowingly do not pass, by input, each with its reason.
const std::set<std::string>& known_urltestdata_gaps() {
  static const std::set<std::string> gaps = {};
  return gaps;
}

TEST(WptUrlTestData, EveryCaseParsesAsExpected) {
  const json::value data = load("urltestdata.json");
  ASSERT_TRUE(data.is_array());
  int cases = 0, failures = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;  // comments
    const auto& c = item.as_object();
    ++cases;
    const std::string input = str(c, "input");
    if (known_urltestdata_gaps().count(input)) continue;
    const bool expect_failure = c.if_contains("failure") && c.at("failure").as_bool();

    std::optional<Url> base;
    if (c.at("base").is_string()) {
      auto b = parse(str(c, "base"));
      if (!b.ok()) {
        ADD_FAILURE() << "base failed to parse: " << str(c, "base");
        ++failures;
        continue;
      }
      base = *b;
    }
    auto r = parse(input, base ? &*base : nullptr);
    const std::string where = "input <" + input + "> base <" + str(c, "base") + ">";
    if (expect_failure) {
      if (r.ok()) {
        ADD_FAILURE() << where << " should fail, got " << r->href();
        ++failures;
      }
      continue;
    }
    if (!r.ok()) {
      ADD_FAILURE() << where << " failed; expected " << str(c, "href");
      ++failures;
      continue;
    }
    const Url& u = *r;
    bool bad = false;
    auto check = [&](const char* key, std::string_view got) {
      if (!c.if_contains(key)) return;
      if (str(c, key) != got) {
        ADD_FAILURE() << where << " " << key << ": got <" << got << "> expected <" << str(c, key) << ">";
        bad = true;
      }
    };
    check("href", u.href());
    if (c.if_contains("origin")) check("origin", u.origin());
    check("protocol", u.protocol());
    check("username", u.username());
    check("password", u.password());
    check("host", u.host());
    check("hostname", u.hostname());
    check("port", u.port());
    check("pathname", u.pathname());
    check("search", u.search());
    check("hash", u.hash());
    // The serialisation must be a fixed point of the parser.
    auto again = parse(u.href());
    if (!again.ok() || again->href() != u.href()) {
      ADD_FAILURE() << where << " href does not reparse to itself: " << u.href();
      bad = true;
    }
    failures += bad;
  }
  EXPECT_GT(cases, 800);
  EXPECT_EQ(failures, 0) << "of " << cases;
}

// ICU 72 (Debian 12) carries the Unicode 15.0 UTS #46 mapping table; the data
// follows a later one. A domain holding one of the code points whose status
// changed since, or one assigned since, is a known gap: we map or refuse it
// the 15.0 way.
bool unicode_version_gap(const std::string& input, bool expect_failure) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kChanged[] = {
      {0x04C0, 0x04C0},    // disallowed, now maps to U+04CF
      {0x10A0, 0x10C5},    // Georgian capitals: disallowed, now map to U+2D00..
      {0x10C7, 0x10C7},    // the same
      {0x10CD, 0x10CD},    // the same
      {0x115F, 0x1160},    // Hangul fillers: disallowed, now ignored
      {0x17B4, 0x17B5},    // Khmer inherent vowels: disallowed, now ignored
      {0x180E, 0x180E},    // disallowed, now ignored
      {0x1E9E, 0x1E9E},    // mapped to "ss", now to U+00DF
      {0x206B, 0x206B},    // disallowed, now ignored
      {0x2132, 0x2132},    // disallowed, now maps to U+214E
      {0x2183, 0x2183},    // disallowed, now maps to U+2184
      {0x3164, 0x3164},    // Hangul filler: disallowed, now ignored
      {0xFFA0, 0xFFA0},    // halfwidth Hangul filler: disallowed, now ignored
      {0x1D173, 0x1D17A},  // musical format controls: disallowed, now ignored
      {0x2F868, 0x2F868},  // CJK compatibility ideographs whose mappings were corrected
      {0x2F874, 0x2F874},
      {0x2F91F, 0x2F91F},
      {0x2F95F, 0x2F95F},
      {0x2F9BF, 0x2F9BF},
  };
  for (std::size_t i = 0; i < input.size();) {
    const char32_t cp = utf8::decode_one(input, i);
    for (const auto& r : kChanged) {
      if (cp >= r.first && cp <= r.last) return true;
    }
    // Assigned after 15.0 and valid now (unassigned ones fail in every version).
    if (!expect_failure && cp >= 0x80 && u_charType(static_cast<UChar32>(cp)) == U_UNASSIGNED) return true;
  }
  return false;
}

// "" when the host is as expected, else what went wrong.
std::string host_mismatch(const std::string& url, const json::value& expected) {
  auto r = parse(url);
  if (expected.is_null()) return r.ok() ? "should fail, got " + std::string(r->href()) : "";
  const std::string want(expected.as_string());
  if (!r.ok()) return "failed; expected " + want;
  if (r->host() != want || r->hostname() != want || r->pathname() != "/x")
    return "host " + std::string(r->host()) + " expected " + want;
  return "";
}

TEST(WptToAscii, EveryHostMapsAsExpected) {
  const json::value data = load("toascii.json");
  ASSERT_TRUE(data.is_array());
  int failures = 0, gaps = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    const auto& c = item.as_object();
    const std::string input = str(c, "input");
    // Through a special URL, as the host parser sees it, with and without userinfo.
    for (const char* prefix : {"https://", "https://user:pass@"}) {
      const std::string what = host_mismatch(prefix + input + "/x", c.at("output"));
      if (what.empty()) continue;
      if (unicode_version_gap(input, c.at("output").is_null())) {
        ++gaps;
        continue;
      }
      ADD_FAILURE() << json::serialize(json::value(input)) << ": " << what;
      ++failures;
    }
  }
  std::printf("known Unicode-version gaps: %d\n", gaps);
  EXPECT_LE(gaps, 14);
  EXPECT_EQ(failures, 0);
}

TEST(WptIdnaTestV2, EveryDomainThroughTheHostParser) {
  const json::value data = load("IdnaTestV2.json");
  ASSERT_TRUE(data.is_array());
  int cases = 0, failures = 0, gaps = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    const auto& c = item.as_object();
    const std::string input = str(c, "input");
    // An empty domain cannot be written into a URL (the data's own harness
    // skips it too).
    if (input.empty()) continue;
    ++cases;
    const std::string what = host_mismatch("https://" + input + "/x", c.at("output"));
    if (what.empty()) continue;
    if (unicode_version_gap(input, c.at("output").is_null())) {
      ++gaps;
      continue;
    }
    ADD_FAILURE() << json::serialize(json::value(input)) << ": " << what;
    ++failures;
  }
  EXPECT_GT(cases, 2500);
  std::printf("known Unicode-version gaps: %d of %d\n", gaps, cases);
  EXPECT_LE(gaps, 80) << "of " << cases;
  EXPECT_EQ(failures, 0) << "of " << cases;
}

}  // namespace
}  // namespace tavrix::url
