// Reading cli_session_open's params, the readiness verdict before an opening
// and the host's check of the tool list.

#include <gtest/gtest.h>

#include "tavrix/host/session_open.hpp"

namespace tavrix::host {
namespace {

// Takes the steps of opening a session one at a time, as plain functions on values with no host or
// process: reading the params, checking the tool list, judging readiness and building the session
// spec. The reader looks at shape alone, so an unknown provider or an empty tool list passes it,
// and the tool check refuses the empty list later. Errors differ by step: the reader gives a text,
// the tool check a HostError that is then mapped to a CommandFailure, and the readiness check a
// CommandFailure directly.
json::Value parse(std::string_view text) {
  auto v = json::read_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(SessionOpenReader, TheObjectAndTheArrayForm) {
  // The unknown key "foo" is ignored, and a null model reads the same as the absent resumeId: both
  // are unset.
  auto o = read_session_open(parse(
      R"({"provider":"claude","mode":"chat","instructions":"","tools":[{"name":"a"}],"model":null,"foo":1})"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->provider, "claude");
  EXPECT_EQ(o->mode, "chat");
  EXPECT_EQ(o->instructions, "");
  EXPECT_EQ(o->tools.size(), 1u);
  EXPECT_FALSE(o->model);
  EXPECT_FALSE(o->resume_id);

  // The array form goes by position: provider, mode, instructions, tools, model, resumeId. An
  // empty mode is accepted.
  auto a = read_session_open(parse(R"(["codex","","be brief",[],"gpt-x","r-1"])"));
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->provider, "codex");
  EXPECT_EQ(a->instructions, "be brief");
  EXPECT_TRUE(a->tools.empty());  // the opening refuses it, not the reader
  EXPECT_EQ(a->model, "gpt-x");
  EXPECT_EQ(a->resume_id, "r-1");

  // An unknown provider is the body's error, not the reader's.
  EXPECT_TRUE(read_session_open(parse(R"({"provider":"gemini","mode":"","instructions":"","tools":[]})")));
}

TEST(SessionOpenReader, WhatIsWrongIsNamed) {
  // Each row breaks one thing, and the whole message is compared. A required key that is absent
  // "lacks", one with the wrong type or null "needs". In the array form the optional values cannot
  // be dropped, so 5 values fail just as 7 do.
  struct Case {
    const char* params;
    const char* why;
  } cases[] = {
      {R"({"mode":"","instructions":"","tools":[]})", R"(lacks "provider")"},
      {R"({"provider":"claude","instructions":"","tools":[]})", R"(lacks "mode")"},
      {R"({"provider":"claude","mode":"","tools":[]})", R"(lacks "instructions")"},
      {R"({"provider":"claude","mode":"","instructions":""})", R"(lacks "tools")"},
      {R"({"provider":null,"mode":"","instructions":"","tools":[]})", R"(needs "provider" as a string)"},
      {R"({"provider":"claude","mode":1,"instructions":"","tools":[]})", R"(needs "mode" as a string)"},
      {R"({"provider":"claude","mode":"","instructions":"","tools":{}})", R"(needs "tools" as an array)"},
      {R"({"provider":"claude","mode":"","instructions":"","tools":null})", R"(needs "tools" as an array)"},
      {R"({"provider":"claude","mode":"","instructions":"","tools":[],"model":3})",
       R"(needs "model" as a string or null)"},
      {R"({"provider":"claude","mode":"","instructions":"","tools":[],"resumeId":false})",
       R"(needs "resumeId" as a string or null)"},
      {R"(["claude","","",[],null])", "as an array needs exactly 6 values"},
      {R"(["claude","","",[],null,null,null])", "as an array needs exactly 6 values"},
      {R"(["claude","","","tools",null,null])", R"(needs "tools" as an array)"},
      {R"("claude")", "must be a struct SessionOpen"},
      {"null", "must be a struct SessionOpen"},
  };
  for (const auto& c : cases) {
    auto r = read_session_open(parse(c.params));
    // Stops the test on an unexpected success, since the next line reads an error that would not
    // be there.
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error(), c.why) << c.params;
  }
}

TEST(SessionOpenTools, AtLeastOneObjectWithAStringName) {
  // A name has to be a string and nothing more: empty and repeated names pass. One bad entry, such
  // as the null after a good tool, fails the whole list.
  struct Case {
    const char* tools;
    bool ok;
  } cases[] = {
      {"[]", false},
      {R"([{"name":"search"}])", true},
      {R"([{"name":""}])", true},
      {R"([{"name":"a"},{"name":"a","description":"twice"}])", true},
      {R"([{"name":7}])", false},
      {R"([{"name":null}])", false},
      {R"(["search"])", false},
      {R"([{"title":"search"}])", false},
      {R"([{"name":"a"},null])", false},
  };
  for (const auto& c : cases) {
    auto r = check_tools(parse(c.tools).as_array());
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.tools;
    if (!r) {
      EXPECT_EQ(r.error(), HostError(host_error::InvalidTools{}));
      // Whatever was wrong with the list, the caller sees this one code and text.
      EXPECT_EQ(map_host_error(r.error()),
                (bridge::CommandFailure{"invalid_arguments", "the tool list is empty or malformed"}));
    }
  }
}

TEST(SessionOpenReadiness, OnlyAReadyCliWithAPathOpens) {
  using bridge::Provider;
  using bridge::ProviderState;
  // The path is chosen apart from the state, so that pairs such as Ready without a path can be
  // built.
  auto status = [](Provider p, ProviderState s, bool path) {
    bridge::ProviderStatus st;
    st.provider = p;
    st.state = s;
    st.detail = bridge::detail_code(s);
    if (path) st.cli_path = "/usr/bin/" + std::string(bridge::wire_name(p));
    return st;
  };
  // An unexpected success becomes an empty failure, which matches none of the expected ones, so
  // the comparison reports it.
  auto fails = [](Provider p, const bridge::ProviderStatus& s) {
    auto r = ready_cli_path(p, s);
    return r ? bridge::CommandFailure{} : r.error();
  };
  EXPECT_EQ(fails(Provider::Codex, status(Provider::Codex, ProviderState::NotInstalled, false)),
            (bridge::CommandFailure{"cli_not_installed", "Codex is not ready (NotInstalled)"}));
  // A known path does not help here: a state other than Ready is refused with its own code, and
  // the text names the product and the state.
  EXPECT_EQ(fails(Provider::Claude, status(Provider::Claude, ProviderState::LoggedOut, true)),
            (bridge::CommandFailure{"cli_logged_out", "Claude Code is not ready (LoggedOut)"}));
  EXPECT_EQ(fails(Provider::Claude, status(Provider::Claude, ProviderState::VersionUnsupported, true)),
            (bridge::CommandFailure{"cli_version_unsupported", "Claude Code is not ready (VersionUnsupported)"}));
  EXPECT_EQ(fails(Provider::Codex, status(Provider::Codex, ProviderState::LockdownFailed, true)),
            (bridge::CommandFailure{"lockdown_failed", "Codex is not ready (LockdownFailed)"}));
  // Ready without a path shares its code with NotInstalled but has a different text.
  EXPECT_EQ(fails(Provider::Claude, status(Provider::Claude, ProviderState::Ready, false)),
            (bridge::CommandFailure{"cli_not_installed", "CLI not found"}));
  auto ready = ready_cli_path(Provider::Codex, status(Provider::Codex, ProviderState::Ready, true));
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, "/usr/bin/codex");
}

TEST(SessionOpenSpec, TheModelDefaultsPerProvider) {
  // The provider stays unset here, because the spec takes it and the path from the separate
  // arguments.
  auto open = [](std::optional<std::string> model) {
    SessionOpen o;
    o.instructions = "be brief";
    o.tools.emplace_back(json::Object{{"name", "a"}});
    o.model = std::move(model);
    o.resume_id = "r-1";
    return o;
  };
  // Without a model, Claude gets "sonnet", while Codex below is left with none.
  auto claude = make_session_spec(bridge::Provider::Claude, "/bin/claude", open(std::nullopt));
  EXPECT_EQ(claude.model, "sonnet");
  EXPECT_EQ(claude.cli_path, "/bin/claude");
  EXPECT_EQ(claude.instructions, "be brief");
  EXPECT_EQ(claude.tools.size(), 1u);
  EXPECT_EQ(claude.resume_id, "r-1");
  EXPECT_FALSE(make_session_spec(bridge::Provider::Codex, "/bin/codex", open(std::nullopt)).model);
  // An empty string counts as a given model and is kept; the default replaces just an unset one.
  EXPECT_EQ(make_session_spec(bridge::Provider::Claude, "/bin/claude", open("")).model, "");
  EXPECT_EQ(make_session_spec(bridge::Provider::Codex, "/bin/codex", open("o4")).model, "o4");
}

}  // namespace
}  // namespace tavrix::host
