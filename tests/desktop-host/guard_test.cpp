// The request guard and the tool-call body reader, without sockets.
#include <gtest/gtest.h>

#include "tavrix/host/proxy_guard.hpp"
#include "tavrix/host/relay.hpp"
#include "tavrix/host/tool_call.hpp"

namespace tavrix::host {
namespace {

// Serves as both the expected secret and the right answer. With 64 equal letters, a wrong value
// can be made by changing one position, the case or the length.
const std::string kSecret(64, 'a');

// One request and the verdict it must get. `secrets` is a list because a head can carry none, one
// or several values, and only exactly one correct value passes. An empty `length` means no size
// was declared, as with a chunked body, and that alone is no ground for refusal. `status` is 0
// when the request is let through.
struct GuardCase {
  const char* what;
  std::string method;
  std::string target;
  std::vector<std::string> secrets;
  std::optional<std::uint64_t> length;
  GuardVerdict::Kind kind;
  std::uint16_t status;
};

// Rows that break two rules at once pin the order of the checks. A wrong secret on `/nope` gives
// 401, not 404, so a caller without the secret can't learn which paths exist. A POST of 1u << 30
// bytes to `/v1/tools` gives 405, not 413, because the method is judged before the size.
TEST(Guard, ChecksTheSecretThenPathThenMethodThenSize) {
  // Differs from the secret in the last character only, so a comparison that stopped early would
  // accept it.
  const std::string near = std::string(63, 'a') + "b";
  const std::string upper(64, 'A');
  const GuardCase cases[] = {
      {"right", "GET", "/v1/tools", {kSecret}, {}, GuardVerdict::Kind::list_tools, 0},
      {"post", "POST", "/v1/tool-calls", {kSecret}, 10, GuardVerdict::Kind::call_tool, 0},
      {"chunked post", "POST", "/v1/tool-calls", {kSecret}, {}, GuardVerdict::Kind::call_tool, 0},
      {"query", "GET", "/v1/tools?x=1", {kSecret}, {}, GuardVerdict::Kind::list_tools, 0},
      {"no secret", "GET", "/v1/tools", {}, {}, GuardVerdict::Kind::refuse, 401},
      {"twice", "GET", "/v1/tools", {kSecret, kSecret}, {}, GuardVerdict::Kind::refuse, 401},
      {"last differs", "GET", "/v1/tools", {near}, {}, GuardVerdict::Kind::refuse, 401},
      {"one short", "GET", "/v1/tools", {kSecret.substr(1)}, {}, GuardVerdict::Kind::refuse, 401},
      {"upper case", "GET", "/v1/tools", {upper}, {}, GuardVerdict::Kind::refuse, 401},
      {"wrong secret, unknown path", "GET", "/nope", {near}, {}, GuardVerdict::Kind::refuse, 401},
      {"wrong secret, huge body", "POST", "/v1/tool-calls", {near}, 1u << 30, GuardVerdict::Kind::refuse, 401},
      {"trailing slash", "GET", "/v1/tools/", {kSecret}, {}, GuardVerdict::Kind::refuse, 404},
      {"upper-case path", "GET", "/v1/Tools", {kSecret}, {}, GuardVerdict::Kind::refuse, 404},
      {"encoded path", "GET", "/v1/tool%73", {kSecret}, {}, GuardVerdict::Kind::refuse, 404},
      {"post to tools", "POST", "/v1/tools", {kSecret}, 2, GuardVerdict::Kind::refuse, 405},
      {"get tool-calls", "GET", "/v1/tool-calls", {kSecret}, {}, GuardVerdict::Kind::refuse, 405},
      {"head", "HEAD", "/v1/tools", {kSecret}, {}, GuardVerdict::Kind::refuse, 405},
      {"options", "OPTIONS", "/v1/tool-calls", {kSecret}, {}, GuardVerdict::Kind::refuse, 405},
      {"lower-case method", "get", "/v1/tools", {kSecret}, {}, GuardVerdict::Kind::refuse, 405},
      {"at the limit", "POST", "/v1/tool-calls", {kSecret}, kMaxToolCallBody, GuardVerdict::Kind::call_tool, 0},
      {"one over", "POST", "/v1/tool-calls", {kSecret}, kMaxToolCallBody + 1, GuardVerdict::Kind::refuse, 413},
      {"oversize to wrong method", "POST", "/v1/tools", {kSecret}, 1u << 30, GuardVerdict::Kind::refuse, 405},
  };
  ProxyState state{kSecret, nullptr};
  for (const auto& c : cases) {
    RequestHead head{c.method, c.target, {}, c.length};
    // With no secrets in the row the loop adds nothing, which is how the missing-secret case is
    // built.
    for (const auto& s : c.secrets) head.session_values.push_back(s);
    auto v = guard_request(state, head);
    // A failed expectation doesn't stop the loop, so the label is needed to tell which row broke.
    EXPECT_EQ(v.kind, c.kind) << c.what;
    EXPECT_EQ(v.status, c.status) << c.what;
  }
}

TEST(Guard, SecretComparisonIsExact) {
  EXPECT_TRUE(secret_matches(kSecret, kSecret));
  EXPECT_FALSE(secret_matches("", kSecret));
  EXPECT_FALSE(secret_matches(kSecret + "a", kSecret));
  // Spoils one position at a time, so a comparison that skipped any index would fail here and
  // print that index.
  for (std::size_t i = 0; i < kSecret.size(); ++i) {
    std::string s = kSecret;
    s[i] = 'b';
    EXPECT_FALSE(secret_matches(s, kSecret)) << i;
  }
}

// Both ends of 100 to 999 are kept as they are. The nearest values outside, 99 and 1000, turn into
// 500, as does 0.
TEST(Guard, StatusOutsideTheHttpRangeBecomes500) {
  EXPECT_EQ(response_status(200), 200u);
  EXPECT_EQ(response_status(100), 100u);
  EXPECT_EQ(response_status(999), 999u);
  EXPECT_EQ(response_status(99), 500u);
  EXPECT_EQ(response_status(1000), 500u);
  EXPECT_EQ(response_status(0), 500u);
}

// The members may come as an object in any order or as an array of exactly three in fixed order.
// `arguments` can be any JSON value, and an explicit null counts as present, while leaving it out
// fails. Whitespace may follow the body, but other text may not.
TEST(ShimCallBody, TakesExactlyTheThreeMembers) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"({"call_id":"c","name":"echo","arguments":{"a":1}})", true},
      {R"({"arguments":null,"name":"echo","call_id":"c"})", true},
      {R"(["c","echo",[1,2]])", true},
      {"{\"call_id\":\"c\",\"name\":\"n\",\"arguments\":1}  \n", true},
      {R"({"call_id":"c","name":"echo"})", false},
      {R"({"call_id":"c","name":"echo","arguments":1,"x":2})", false},
      {R"({"call_id":"c","name":"echo","arguments":1,"call_id":"d"})", false},
      {R"({"call_id":1,"name":"echo","arguments":1})", false},
      {R"({"call_id":"c","name":null,"arguments":1})", false},
      {R"(["c","echo"])", false},
      {R"(["c","echo",1,2])", false},
      {R"({"call_id":"c","name":"echo","arguments":1} x)", false},
      {R"({"call_id":"c","name":"echo","arguments":1,})", false},
      {R"("text")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shim_call(c.body).ok(), c.ok) << c.body;

  // The table checks only success or failure, so this call checks that each value lands in its own
  // field.
  auto call = parse_shim_call(R"({"call_id":"c7","name":"echo","arguments":{"b":1,"a":2}})");
  // Must stop the test on failure, since the lines below read through the result.
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(call->call_id, "c7");
  EXPECT_EQ(call->name, "echo");
  // Writing with sorted keys makes the comparison independent of member order: b, a goes in and a,
  // b comes out.
  EXPECT_EQ(json::write_sorted(call->arguments), R"({"a":2,"b":1})");
}

TEST(ShimCallBody, NestsAtMost127Levels) {
  // Wraps `depth` arrays in the call object, which adds one level of its own: `nested(2)` has
  // `[[]]` as its arguments and is three levels deep.
  auto nested = [](int depth) {
    std::string args(static_cast<std::size_t>(depth), '[');
    args += std::string(static_cast<std::size_t>(depth), ']');
    return R"({"call_id":"c","name":"n","arguments":)" + args + "}";
  };
  EXPECT_TRUE(parse_shim_call(nested(126)).ok());   // 127 with the outer object
  EXPECT_FALSE(parse_shim_call(nested(127)).ok());  // the 128th level
}

// Entries that don't qualify are skipped without failing the whole list. Of the six here, a
// numeric name, a bare string and an object without a name drop out, and the repeated "a"
// collapses into one. "B" stays distinct because case is kept.
TEST(ToolNames, OnlyObjectsWithAStringName) {
  json::Array tools{json::Object{{"name", "a"}}, json::Object{{"name", 3}}, json::Value("b"),
                    json::Object{{"name", "a"}}, json::Object{{"title", "c"}}, json::Object{{"name", "B"}}};
  auto names = collect_tool_names(tools);
  EXPECT_EQ(names, (std::set<std::string, std::less<>>{"B", "a"}));
}

}  // namespace
}  // namespace tavrix::host
