// The JSON text of provider events and of the "cli://event" envelope: the
// declared member order, absent optionals as null, compact, ids lower case.

#include <gtest/gtest.h>

#include "tavrix/common/json.hpp"
#include "tavrix/host/envelope.hpp"

namespace tavrix::host {
namespace {

namespace be = bridge::event;
namespace pe = provider_event;

// Expected JSON is compared as exact text, so member order, spacing and escaping all count.
// Provider events are checked first by themselves, then inside an envelope with its ids and
// sequence number. One test goes the other way and reads the text back, which checks the value
// without fixing how it is escaped.
TEST(ProviderEventJson, EachKindInItsForm) {
  // The tool input is itself JSON but travels as a string, so its quotes appear escaped in the
  // output. A default TurnDone writes its error as null, while a default Usage writes zeros.
  struct Case {
    ProviderEvent event;
    const char* json;
  } cases[] = {
      {pe::Bridge{be::Text{"Hi", bridge::TextKind::Delta}},
       R"({"type":"bridge","data":{"type":"text","data":{"text":"Hi","kind":"delta"}}})"},
      {pe::Bridge{be::TurnDone{}}, R"({"type":"bridge","data":{"type":"turn_done","data":{"error":null}}})"},
      {pe::Bridge{be::TurnDone{"cli_crashed"}},
       R"({"type":"bridge","data":{"type":"turn_done","data":{"error":"cli_crashed"}}})"},
      {pe::Bridge{be::ToolUse{"t1", std::nullopt, "Read", R"({"path":"a"})"}},
       R"({"type":"bridge","data":{"type":"tool_use","data":{"id":"t1","server":null,"name":"Read",)"
       R"("input":"{\"path\":\"a\"}"}}})"},
      {pe::Bridge{be::Session{"abc"}}, R"({"type":"bridge","data":{"type":"session","data":"abc"}})"},
      {pe::Bridge{be::Usage{}},
       R"({"type":"bridge","data":{"type":"usage","data":{"input":0,"cache_read":0,"cache_creation":0,)"
       R"("output":0,"reasoning":0}}})"},
      {pe::Violation{"native_tool"}, R"({"type":"violation","data":{"kind":"native_tool"}})"},
      {pe::TurnError{"interrupted"}, R"({"type":"turn_error","data":{"code":"interrupted"}})"},
      {pe::Resumable{"9f1c-thread"}, R"({"type":"resumable","data":{"resume_id":"9f1c-thread"}})"},
      {pe::TurnError{"quote \" backslash \\ line\n tab\t bell\x07 / \u00e9\u6f22"},
       R"({"type":"turn_error","data":{"code":"quote \" backslash \\ line\n tab\t bell\u0007 / )"
       "\u00e9\u6f22\"}}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_provider_event(c.event), c.json);
  }
}

TEST(ProviderEventJson, TextsComeBackUnchangedFromAJsonReader) {
  // This mixes quotes, backslashes, control characters, a line separator, a character beyond 16
  // bits and a closing script tag. The space after \x1f also ends the hex escape.
  const std::string text = "\"q\" \\b\\ \r\n\x01\x1f \u2028 \U0001F600 </script>";
  auto v = json::read_strict(serialize_provider_event(pe::Bridge{be::Thinking{text}}));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("data").at("data").as_string(), text);
}

TEST(EnvelopeJson, MembersInDeclaredOrderWithLowerCaseIds) {
  // One id is given in braces and upper case, the other without hyphens. Both must come out
  // hyphenated and in lower case.
  EventEnvelope e{*parse_uuid("{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}"),
                  *parse_uuid("00000000000040008000000000000001"), 1, pe::Bridge{be::Other{"system:hook"}}};
  EXPECT_EQ(envelope_json(e),
            R"({"sessionId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","turnId":"00000000-0000-4000-8000-000000000001",)"
            R"("seq":1,"event":{"type":"bridge","data":{"type":"other","data":"system:hook"}}})");
  // This is the largest 64-bit unsigned value. A detour through a double would round it up to
  // 18446744073709551616, so the digits show that it stays an integer.
  e.seq = 18446744073709551615u;
  e.event = pe::Resumable{"r"};
  EXPECT_EQ(envelope_json(e),
            R"({"sessionId":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","turnId":"00000000-0000-4000-8000-000000000001",)"
            R"("seq":18446744073709551615,"event":{"type":"resumable","data":{"resume_id":"r"}}})");
}

TEST(EnvelopeJson, AnInitWithNothingReportedKeepsEveryMember) {
  EventEnvelope e{Uuid{}, Uuid{}, 7, pe::Bridge{be::Init{}}};
  EXPECT_EQ(envelope_json(e),
            R"({"sessionId":"00000000-0000-0000-0000-000000000000","turnId":"00000000-0000-0000-0000-000000000000",)"
            R"("seq":7,"event":{"type":"bridge","data":{"type":"init","data":{"model":null,"tools":[],)"
            R"("mcp_servers":[],"auth_source":null}}}})");
}

}  // namespace
}  // namespace tavrix::host
