// The command router: exact names, argument errors as JSON strings, quick
// commands answered before the router returns, tasks answered on the runtime.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tavrix/common/json.hpp"
#include "tavrix/shell/router.hpp"

namespace tavrix::shell {
namespace {

// Tests hold this in an optional, so a call not answered yet differs from one that was rejected.
struct Answer {
  bool ok;
  std::string json;
};

// The responder writes through a reference to out, even when it is dropped unanswered. So out must
// be declared before the call and must outlive any task that takes the responder over.
webview::Call make_call(std::string name, std::string args, std::optional<Answer>& out) {
  return webview::Call{std::move(name), std::move(args),
                       webview::Responder([&out](bool ok, std::string json) { out = Answer{ok, std::move(json)}; })};
}

// Task bodies are plain lambdas around named coroutines: GCC 12 mishandles
// lambda coroutines that both capture and take parameters.
Task<CliResult> record(std::vector<std::string>* seen, std::string entry, CliResult result) {
  // Reached when the task runs, not when the body is called, which is how the tests see that a
  // task has not started. The parameters are taken by value, because the coroutine frame must keep
  // them after the caller's temporaries are gone.
  seen->push_back(std::move(entry));
  co_return result;
}
// For a body whose error is a plain string: the router answers it as a JSON string such as
// "oauth_timeout", where a command error becomes an object with code and message.
Task<Result<JsonText, std::string>> record_plain(std::vector<std::string>* seen, std::string entry,
                                                 Result<JsonText, std::string> result) {
  seen->push_back(std::move(entry));
  co_return result;
}

// Every body wired: each records what it was given and answers a fixed value.
struct Fixture {
  // The bodies and the spawner hold this fixture's address, so a Router made from it must not
  // outlive it, and the fixture must stay in place.
  boost::asio::io_context io;
  std::vector<std::string> seen;

  // The first five bodies return their result directly and are the quick commands. The other nine
  // return a task, which does its recording only once io runs it.
  CommandBodies bodies() {
    CommandBodies b;
    b.open_external = [this](const std::string& url) -> Result<void, std::string> {
      seen.push_back("open_external " + url);
      // The url "bad" picks the failing path, so one body serves both the success row and the
      // error row.
      if (url == "bad") return err(std::string("only_https"));
      return {};
    };
    // The result is recorded with its keys sorted, so the expected text does not depend on the
    // order sent: {"b":1,"a":[2]} is noted as {"a":[2],"b":1}.
    b.cli_tool_result = [this](const Uuid& turn, const std::string& call, bool ok, json::Value result) -> CliResult {
      seen.push_back("cli_tool_result " + turn.to_string() + " " + call + " " + (ok ? "true" : "false") + " " +
                     json::write_sorted(result));
      // The call id "gone" picks the command error, whose answer is an object and not a string.
      if (call == "gone") return err(make_command_error("stale_call", "no such pending tool call"));
      return JsonText("{}");
    };
    b.cli_login_cancel = [this](const Uuid& id) {
      seen.push_back("cli_login_cancel " + id.to_string());
      return JsonText("{}");
    };
    b.desktop_oauth_listen = [this](const std::string& state) -> Result<JsonText, std::string> {
      seen.push_back("desktop_oauth_listen " + state);
      return err(std::string("oauth_state_unavailable"));
    };
    b.desktop_oauth_cancel = [this](const std::string& s) -> Result<void, std::string> {
      seen.push_back("desktop_oauth_cancel " + s);
      return {};
    };
    b.cli_status = [this] { return record(&seen, "cli_status", JsonText("[]")); };
    b.cli_login_start = [this](std::string p) {
      return record(&seen, "cli_login_start " + p, err(make_command_error("invalid_arguments", "unknown provider")));
    };
    b.cli_history_delete = [this](std::string p) { return record(&seen, "cli_history_delete " + p, JsonText("{}")); };
    b.cli_session_open = [this](json::Value params) {
      return record(&seen, "cli_session_open " + json::write_sorted(params), JsonText(R"({"sessionId":"x"})"));
    };
    b.cli_send = [this](Uuid s, std::string text, std::string context) {
      return record(&seen, "cli_send " + s.to_string() + " " + text + " " + context, JsonText(R"({"turnId":"t"})"));
    };
    b.cli_interrupt = [this](Uuid s) { return record(&seen, "cli_interrupt " + s.to_string(), JsonText("{}")); };
    // The optional is recorded in three ways, true, false or unset, so a test can see that a
    // missing flag is not turned into false.
    b.cli_session_close = [this](Uuid s, std::optional<bool> del) {
      return record(&seen, "cli_session_close " + s.to_string() + " " + (del ? (*del ? "true" : "false") : "unset"),
                    JsonText("{}"));
    };
    b.cli_sign_out = [this] { return record(&seen, "cli_sign_out", JsonText("{}")); };
    // A missing timeout is recorded as unset, which shows that the router hands the absence on and
    // fills in no default of its own.
    b.desktop_oauth_wait = [this](std::string s, std::optional<std::uint64_t> t) {
      return record_plain(&seen, "desktop_oauth_wait " + s + " " + (t ? std::to_string(*t) : "unset"),
                          err(std::string("oauth_timeout")));
    };
    return b;
  }

  // Spawning only queues the task on io, so nothing runs until a test calls io.run(). Nobody
  // awaits the detached task; its outcome shows through the responder alone.
  Router router() {
    return Router(bodies(), [this](Task<void> t) { boost::asio::co_spawn(io, std::move(t), boost::asio::detached); });
  }

  // Routes one call and runs any task it started; gives whether it was
  // handled and the answer.
  std::pair<bool, std::optional<Answer>> route(const Router& r, std::string name, std::string args) {
    // Declared outside the block below, since the call's destructor may still write to it.
    std::optional<Answer> out;
    bool handled;
    {
      // The call dies at the end of this block, before io runs, so a started task must already own
      // the responder. For a name that is not handled, the responder is dropped here and out holds
      // the dropped answer; callers must therefore look at handled first.
      auto call = make_call(std::move(name), std::move(args), out);
      handled = r.route_command(call);
    }
    io.run();
    // run() leaves the context stopped once it is out of work, and without restart() the next
    // run() would return at once and leave its task waiting.
    io.restart();
    return {handled, out};
  }
};

// Written in the same lowercase, hyphenated form that to_string() gives, because the expected
// entries compare the two as text.
constexpr const char* kId = "0b5c8a4e-1f2d-4c3b-9a8e-7d6c5b4a3f21";

// A call that goes through: its answer and what its body was given.
struct AnsweredCase {
  const char* name;
  std::string args;
  bool ok;
  std::string answer;
  // The single entry the body must leave, made of the command name and the arguments as the body
  // received them.
  std::string seen;
};

// A failed ASSERT here returns from this helper only, so the caller's loop goes on to its next
// row. The size is asserted before seen[0] is read.
void expect_answered(const AnsweredCase& c, const std::optional<Answer>& out, const std::vector<std::string>& seen) {
  ASSERT_TRUE(out) << c.name;
  EXPECT_EQ(out->ok, c.ok) << c.name;
  EXPECT_EQ(out->json, c.answer) << c.name;
  ASSERT_EQ(seen.size(), 1u) << c.name;
  EXPECT_EQ(seen[0], c.seen);
}

// match_command and command_name are checked as inverses: each name must come back unchanged from
// the value it matched.
TEST(Router, MatchesTheFourteenNamesExactly) {
  const char* names[] = {"open_external",     "cli_tool_result",    "cli_login_cancel", "desktop_oauth_listen",
                         "desktop_oauth_cancel", "cli_status",      "cli_login_start",  "cli_history_delete",
                         "cli_session_open",  "cli_send",           "cli_interrupt",    "cli_session_close",
                         "cli_sign_out",      "desktop_oauth_wait"};
  for (const char* n : names) {
    auto c = match_command(n);
    ASSERT_TRUE(c) << n;
    EXPECT_EQ(command_name(*c), n);
  }
  // Near misses in case, outer spaces, length and separator. A match that trimmed its input,
  // ignored case or accepted a prefix would take one of them.
  for (const char* n : {"Cli_send", "cli_send ", " cli_send", "cli_", "cli_sen", "cli_sendx", "", "open-external",
                        "OPEN_EXTERNAL", "plugin:opener|open_url"})
    EXPECT_FALSE(match_command(n)) << n;
}

TEST(Router, UnknownNamesAndUnwiredBodiesAreNotHandled) {
  Fixture f;
  auto r = f.router();
  for (const char* n : {"Cli_send", "cli_send ", "cli_", "nothing"}) {
    auto [handled, answer] = f.route(r, n, "{}");
    EXPECT_FALSE(handled) << n;
  }
  // A body that has not been wired leaves its name to the not-found rejection.
  Router partial(CommandBodies{}, [](Task<void>) { FAIL() << "nothing may be spawned"; });
  // The call stays alive to the end of the test, so an answer found in out could come only from
  // the router and not from a dropped responder.
  std::optional<Answer> out;
  auto call = make_call("cli_status", "{}", out);
  EXPECT_FALSE(partial.route_command(call));
  EXPECT_FALSE(out);  // the caller still owns the responder
}

// A success without a value answers null, a plain string error becomes a quoted JSON string, and a
// command error becomes an object with code and message.
TEST(Router, QuickCommandsAnswerBeforeReturning) {
  Fixture f;
  auto r = f.router();
  const std::string id = kId;
  const AnsweredCase cases[] = {
      {"open_external", R"({"url":"https://x.test/"})", true, "null", "open_external https://x.test/"},
      {"open_external", R"({"url":"bad"})", false, R"("only_https")", "open_external bad"},
      {"cli_tool_result", R"({"turnId":")" + id + R"(","callId":"c-1","ok":true,"result":null})", true, "{}",
       "cli_tool_result " + id + " c-1 true null"},
      {"cli_tool_result", R"({"turnId":")" + id + R"(","callId":"gone","ok":false,"result":{"b":1,"a":[2]}})", false,
       R"({"code":"stale_call","message":"no such pending tool call"})",
       "cli_tool_result " + id + R"( gone false {"a":[2],"b":1})"},
      {"cli_login_cancel", R"({"loginId":")" + id + R"("})", true, "{}", "cli_login_cancel " + id},
      {"desktop_oauth_listen", R"({"state":"s1"})", false, R"("oauth_state_unavailable")",
       "desktop_oauth_listen s1"},
      {"desktop_oauth_cancel", R"({"session":"ab"})", true, "null", "desktop_oauth_cancel ab"},
  };
  for (const auto& c : cases) {
    // expect_answered wants exactly one entry, so the entries of earlier rows must go first.
    f.seen.clear();
    std::optional<Answer> out;
    // The call is still alive when the answer is checked, so the answer cannot come from dropping
    // the responder.
    auto call = make_call(c.name, c.args, out);
    ASSERT_TRUE(r.route_command(call)) << c.name;
    // Answered before the router returned.
    expect_answered(c, out, f.seen);
  }
}

TEST(Router, TasksAnswerWhenTheyFinishOnTheRuntime) {
  Fixture f;
  auto r = f.router();
  const std::string id = kId;
  // Commands without arguments accept any payload, even a bare string. A null deleteHistory counts
  // as missing, and params reaches its body whole, whether it is an object or an array.
  const AnsweredCase cases[] = {
      {"cli_status", R"({"ignored":[1,2]})", true, "[]", "cli_status"},
      {"cli_status", R"("not even an object")", true, "[]", "cli_status"},
      {"cli_login_start", R"({"provider":"gemini"})", false,
       R"({"code":"invalid_arguments","message":"unknown provider"})", "cli_login_start gemini"},
      {"cli_history_delete", R"({"provider":"codex"})", true, "{}", "cli_history_delete codex"},
      {"cli_session_open", R"({"params":{"provider":"claude","tools":[]}})", true, R"({"sessionId":"x"})",
       R"(cli_session_open {"provider":"claude","tools":[]})"},
      {"cli_session_open", R"({"params":["codex","chat","",[]]})", true, R"({"sessionId":"x"})",
       R"(cli_session_open ["codex","chat","",[]])"},
      {"cli_send", R"({"sessionId":")" + id + R"(","text":"hi","context":"ctx"})", true, R"({"turnId":"t"})",
       "cli_send " + id + " hi ctx"},
      {"cli_interrupt", R"({"sessionId":")" + id + R"("})", true, "{}", "cli_interrupt " + id},
      {"cli_session_close", R"({"sessionId":")" + id + R"("})", true, "{}", "cli_session_close " + id + " unset"},
      {"cli_session_close", R"({"sessionId":")" + id + R"(","deleteHistory":null})", true, "{}",
       "cli_session_close " + id + " unset"},
      {"cli_session_close", R"({"sessionId":")" + id + R"(","deleteHistory":true})", true, "{}",
       "cli_session_close " + id + " true"},
      {"cli_sign_out", "{}", true, "{}", "cli_sign_out"},
      {"desktop_oauth_wait", R"({"session":"ab"})", false, R"("oauth_timeout")", "desktop_oauth_wait ab unset"},
      {"desktop_oauth_wait", R"({"session":"ab","timeoutSecs":42})", false, R"("oauth_timeout")",
       "desktop_oauth_wait ab 42"},
  };
  for (const auto& c : cases) {
    f.seen.clear();
    std::optional<Answer> out;
    {
      // The block ends the call before the checks. Had the router left the responder in it, the
      // drop would have filled out, and the check that out is still empty would fail.
      auto call = make_call(c.name, c.args, out);
      ASSERT_TRUE(r.route_command(call)) << c.name;
    }
    EXPECT_FALSE(out) << c.name << ": a task answers only when it has run";
    EXPECT_TRUE(f.seen.empty()) << c.name << ": a task reads nothing before it runs";
    f.io.run();
    f.io.restart();
    expect_answered(c, out, f.seen);
  }
}

// Argument errors of task commands follow the same form as those of quick ones: a plain JSON
// string that names the command, without a code.
TEST(Router, BadArgumentsRejectWithAJsonStringAndTheBodyDoesNotRun) {
  Fixture f;
  auto r = f.router();
  struct Case {
    const char* name;
    std::string args;
    // It is nullptr where the payload is not an object or not JSON at all, as there is then no
    // single key to blame.
    const char* key;  // the key the error names
  };
  const std::string id = kId;
  // A missing key and a value of the wrong type both name the key. The exception is a params
  // string, whose error names SessionOpen. The timeouts -1 and 1.5 are refused because the body
  // takes an unsigned whole number.
  const Case cases[] = {
      {"open_external", "{}", "url"},
      {"open_external", R"({"url":5})", "url"},
      {"open_external", "[]", nullptr},
      {"open_external", "not json", nullptr},
      {"cli_tool_result", R"({"turnId":")" + id + R"(","callId":"c","ok":true})", "result"},
      {"cli_tool_result", R"({"turnId":"nope","callId":"c","ok":true,"result":1})", "turnId"},
      {"cli_tool_result", R"({"turnId":")" + id + R"(","callId":"c","ok":"yes","result":1})", "ok"},
      {"cli_login_cancel", R"({"loginId":12})", "loginId"},
      {"desktop_oauth_listen", R"({"state":null})", "state"},
      {"desktop_oauth_cancel", "{}", "session"},
      {"cli_login_start", "{}", "provider"},
      {"cli_history_delete", R"({"provider":["claude"]})", "provider"},
      {"cli_session_open", R"({"params":"claude"})", "SessionOpen"},
      {"cli_session_open", "{}", "params"},
      {"cli_send", R"({"sessionId":"not-a-uuid","text":"hi","context":""})", "sessionId"},
      {"cli_send", R"({"sessionId":")" + id + R"(","text":"hi"})", "context"},
      {"cli_interrupt", R"({"session":")" + id + R"("})", "sessionId"},
      {"cli_session_close", R"({"sessionId":")" + id + R"(","deleteHistory":"yes"})", "deleteHistory"},
      {"desktop_oauth_wait", R"({"session":"ab","timeoutSecs":-1})", "timeoutSecs"},
      {"desktop_oauth_wait", R"({"session":"ab","timeoutSecs":1.5})", "timeoutSecs"},
  };
  for (const auto& c : cases) {
    f.seen.clear();
    auto [handled, out] = f.route(r, c.name, c.args);
    ASSERT_TRUE(handled) << c.name;
    ASSERT_TRUE(out) << c.name;
    EXPECT_FALSE(out->ok) << c.name << " " << c.args;
    auto v = json::read_strict(out->json);
    // Parsing the answer proves that it is a well-formed JSON string; a command error object would
    // fail here.
    ASSERT_TRUE(v && v->is_string()) << c.name << ": " << out->json;
    std::string text(v->as_string());
    EXPECT_NE(text.find(c.name), std::string::npos) << text;
    if (c.key) {
      EXPECT_NE(text.find(c.key), std::string::npos) << text;
    }
    // Nothing was recorded even though route() also ran io, so no task had been queued for the bad
    // call.
    EXPECT_TRUE(f.seen.empty()) << c.name << " " << c.args;
  }
}

TEST(Router, TheSessionOpenReaderDecidesItsArgumentError) {
  Fixture f;
  auto bodies = f.bodies();
  // Returning nullopt accepts params. Other text is the tail of the error: "lacks provider"
  // follows "command cli_session_open: argument params " in the answer. The check replaces no
  // body, so accepted params still go to cli_session_open.
  bodies.session_open_check = [](const json::Value& p) -> std::optional<std::string> {
    if (p.is_object() && p.as_object().contains("provider")) return std::nullopt;
    return std::string("lacks provider");
  };
  // Built by hand because Fixture::router() makes its own bodies, without this check. The spawner
  // refers to f, which must outlive r.
  Router r(std::move(bodies), [&f](Task<void> t) { boost::asio::co_spawn(f.io, std::move(t), boost::asio::detached); });
  auto [handled, out] = f.route(r, "cli_session_open", R"({"params":{"mode":"chat"}})");
  ASSERT_TRUE(handled && out);
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->json, R"("command cli_session_open: argument params lacks provider")");
  EXPECT_TRUE(f.seen.empty());
  // Assigns to the two names bound above, so the checks below see the second call's outcome.
  std::tie(handled, out) = f.route(r, "cli_session_open", R"({"params":{"provider":"codex"}})");
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok);
}

// The spawner takes the task by value and lets it go unrun. Destroying the task destroys the
// responder it holds, which then rejects, so the page is not left waiting for an answer.
TEST(Router, ATaskThatIsDroppedRejectsItsCall) {
  std::optional<Answer> out;
  std::vector<std::string> seen;
  Router r(CommandBodies{.cli_status = [&seen] { return record(&seen, "cli_status", JsonText("[]")); }},
           [](Task<void>) { /* a runtime that stops before the task runs */ });
  {
    auto call = make_call("cli_status", "{}", out);
    ASSERT_TRUE(r.route_command(call));
  }
  // Read after the block, when both the task and the call are gone, so no owner is left that could
  // still answer.
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->ok);
  EXPECT_EQ(out->json, webview::kDroppedAnswer);
}

TEST(CommandError, JsonHasExactlyCodeThenMessage) {
  auto e = make_command_error("stale_call", "no such pending tool call");
  EXPECT_EQ(command_error_json(e), R"({"code":"stale_call","message":"no such pending tool call"})");
  // The message comes from outside the code, so its quotes and newline must be escaped for the
  // result to stay valid JSON.
  auto quoted = command_error_from_message("cli_crashed", std::string("exit \"1\"\n"));
  EXPECT_EQ(command_error_json(quoted), R"({"code":"cli_crashed","message":"exit \"1\"\n"})");
  // The keys keep their order, b before a, which shows that the text is not parsed and written
  // again on its way through.
  auto ok = serialize_command_error(JsonText(R"({"b":1,"a":2})"));
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, R"({"b":1,"a":2})");  // a success value passes unchanged
  auto bad = serialize_command_error(err(e));
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, command_error_json(e));
}

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  std::vector<Answer> got;
  {
    webview::Responder r([&](bool ok, std::string json) { got.push_back({ok, json}); });
    r.resolve("1");
    // The first answer wins: this later reject must add no entry, since each block may contribute
    // only one.
    r.reject("\"late\"");
  }
  {
    webview::Responder r([&](bool ok, std::string json) { got.push_back({ok, json}); });
    // Moving hands over the duty to answer. Both objects are destroyed here, and if the moved-from
    // one also rejected, got would hold three entries, not two.
    webview::Responder moved = std::move(r);
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].json, "1");
  EXPECT_FALSE(got[1].ok);
  EXPECT_EQ(got[1].json, webview::kDroppedAnswer);
}

}  // namespace
}  // namespace tavrix::shell
