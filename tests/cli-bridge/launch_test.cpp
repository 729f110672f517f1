// Launch arguments, MCP configuration, TOML quoting and the prompt, checked
// against exact texts and against the argument lists the real CLIs were
// recorded with.

#include <algorithm>

#include <gtest/gtest.h>

#include "support.hpp"
#include "tavrix/bridge/launch.hpp"
#include "tavrix/bridge/readiness.hpp"
#include "tavrix/common/json.hpp"

namespace {

using namespace tavrix::bridge;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The argv of a recording, without the program, and without the pairs the
// recorder added to point Codex at its mock model endpoint.
Args recorded_args(const std::string& stem) {
  const std::string text = bridge_test::read_file(bridge_test::real_fixtures() + "/" + stem + ".txt");
  // The recorded arguments are a JSON array on one line after this marker. If that line is the
  // last one and has no newline, `end` is npos and substr() simply reads to the end of the text.
  const std::string marker = "# argv-json: ";
  const auto at = text.find(marker);
  EXPECT_NE(at, std::string::npos) << stem;
  const auto end = text.find('\n', at);
  auto v = tavrix::json::read_strict(text.substr(at + marker.size(), end - at - marker.size()));
  EXPECT_TRUE(v.ok());
  Args out;
  const auto& arr = v->as_array();
  // Starts at 1 because element 0 is the program.
  for (std::size_t i = 1; i < arr.size(); ++i) {
    std::string a(arr[i].as_string());
    if (a == "-c" && i + 1 < arr.size()) {
      const std::string next(arr[i + 1].as_string());
      // Both halves of such a pair have to go: the extra ++i skips the value and the loop's own
      // step follows. Other -c pairs are kept, since the launch code must produce them itself.
      if (next.starts_with("model_provider") || next.starts_with("model=")) {
        ++i;
        continue;
      }
    }
    out.push_back(std::move(a));
  }
  return out;
}

// These paths appear literally in the recordings, and the lists are compared exactly, so changing
// one here breaks the comparisons.
const std::string kRun = "/home/user/.local/share/ai.tavrix.desktop/cli/claude/run/r1";
const std::string kCodexRun = "/home/user/.local/share/ai.tavrix.desktop/cli/codex/run/r1";
const std::string kCodexWork = "/home/user/.local/share/ai.tavrix.desktop/cli/codex/work/s-Zx98Yw76Vu54Ts32";

// The shim path and host URL of the recordings. The secret file lies in the run directory, which
// differs between the Claude and Codex recordings and is therefore a parameter.
McpServerSpec recorded_mcp(const std::string& run) {
  return McpServerSpec{"/home/user/shim/fake-tavrix-mcp.mjs", "http://127.0.0.1:45999", run + "/secret"};
}

TEST(ModelName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The rows fix the edges: 64 bytes pass and 65 fail, a digit may come first but a dash or dot
  // may not, and non-ASCII bytes and a trailing newline are refused. Two names made of permitted
  // characters are refused for their exact value, which is why the differently capitalised one
  // passes.
  const Case cases[] = {
      {"sonnet", true},
      {"claude-sonnet-4:1m", true},
      {"gpt-5.1-codex", true},
      {"a/b[x]", true},
      {"0model", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"-m", false},
      {".x", false},
      {"", false},
      {"son net", false},
      {"caf\xc3\xa9", false},
      {"model\n", false},
      {"a=b", false},
      {"bypassPermissions", false},
      {"danger-full-access", false},
      {"BypassPermissions", true},  // compared exactly
      {"--yolo", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_model_name(c.name).ok(), c.ok);
  }
}

TEST(ResumeId, OnlyTheHyphenatedFormOf36Bytes) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The refused rows include the bare, braced and URN forms and lengths of 35 and 37. The row with
  // the doubled hyphen still has 36 bytes and four hyphens, so it shows that the hyphens'
  // positions are checked and not just their number.
  const Case cases[] = {
      {"3F2504E0-4F89-11D3-9A0C-0305E82C3301", true},
      {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", true},
      {"00000000-0000-0000-0000-000000000000", true},  // version and variant are not checked
      {"3F2504E04F8911D39A0C0305E82C3301", false},
      {"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", false},
      {"urn:uuid:3F2504E0-4F89-11D3-9A0C-0305E82C3301", false},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C330", false},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C33011", false},
      {"3F2504E0-4F89-11D3-9A0C-0305E82C330G", false},
      {"3F2504E0-4F8911D3--9A0C-0305E82C3301", false},
      {"--resume", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_resume_id(c.id), c.ok);
  }
}

TEST(McpConfigJson, ExactBytes) {
  struct Case {
    std::string shim, secret, want;
  };
  // The text is compact, with the keys of each object in alphabetical order. The second row shows
  // the escaping: quotes and backslashes gain a backslash, while forward slashes stay bare.
  const Case cases[] = {
      {"/opt/tavrix/tavrix-mcp", "/r/secret",
       R"({"mcpServers":{"tavrix":{"args":[],"command":"/opt/tavrix/tavrix-mcp","env":{"TAVRIX_HOST_URL":"http://127.0.0.1:4242","TAVRIX_SECRET_FILE":"/r/secret"},"type":"stdio"}}})"},
      {R"(/a "q"\b/mcp)", "C:\\r\\secret",
       R"({"mcpServers":{"tavrix":{"args":[],"command":"/a \"q\"\\b/mcp","env":{"TAVRIX_HOST_URL":"http://127.0.0.1:4242","TAVRIX_SECRET_FILE":"C:\\r\\secret"},"type":"stdio"}}})"},
  };
  for (const auto& c : cases) {
    auto text = claude_mcp_config_json({c.shim, "http://127.0.0.1:4242", c.secret});
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.want);
  }
  // The form the real CLI was recorded reading.
  const Args recorded = recorded_args("claude-p-mcp-config-json-text");
  auto text = claude_mcp_config_json(recorded_mcp(kRun));
  ASSERT_TRUE(text.ok());
  // Element 11 of this recording is the configuration itself, passed as text in place of a file
  // path.
  EXPECT_EQ(*text, recorded.at(11));
}

TEST(McpConfigJson, PathsThatAreNotUtf8) {
  // The byte 0xff cannot occur in valid UTF-8. Such a path is refused and not altered, since an
  // altered path would name another file. The shim and the secret file are tried separately.
  EXPECT_EQ(claude_mcp_config_json({"/bin/\xff", "u", "/s"}).error(), LaunchError::InvalidPath);
  EXPECT_EQ(claude_mcp_config_json({"/bin/m", "u", "/s\xff"}).error(), LaunchError::InvalidPath);
}

TEST(ClaudeArgs, TheRecordedListsExactly) {
  ClaudeLaunch l;
  l.mcp = recorded_mcp(kRun);
  l.mcp_config_file = kRun + "/mcp.json";
  l.system_prompt_file = kRun + "/instructions.md";
  EXPECT_EQ(claude_args(l).value(), recorded_args("claude-p-two-turns-and-interrupt"));

  l.model = "sonnet";
  l.resume_id = "dbf5c4f3-c08f-4d1a-95a8-8a7a5d131a71";
  const Args with_all = claude_args(l).value();
  EXPECT_EQ(with_all, recorded_args("claude-p-model-resume-existing"));
  // 25 is the 19 arguments of the plain form plus a pair each for the prompt file, the model and
  // the resume id.
  EXPECT_EQ(with_all.size(), 25u);
  // The empty string is an argument of its own. Leaving it out would shift the later ones and
  // change what the option before it receives.
  EXPECT_EQ(with_all.at(8), "");

  // Without mcp_config_file the configuration is built from `mcp` and passed inline as JSON.
  ClaudeLaunch inline_config;
  inline_config.mcp = recorded_mcp(kRun);
  inline_config.system_prompt_file = kRun + "/instructions.md";
  EXPECT_EQ(claude_args(inline_config).value(), recorded_args("claude-p-mcp-config-json-text"));
}

TEST(ClaudeArgs, EachOptionalAlone) {
  ClaudeLaunch base;
  base.mcp = recorded_mcp(kRun);
  base.mcp_config_file = "/r/mcp.json";
  const Args plain = claude_args(base).value();
  // Fixes the base length and its last argument, because the checks below expect each option to be
  // appended after it.
  ASSERT_EQ(plain.size(), 19u);
  EXPECT_EQ(plain.back(), "mcp__tavrix");

  ClaudeLaunch m = base;
  m.model = "opus";
  // The lambda is called on the spot to build the expected list: the plain arguments with the pair
  // added at the end.
  EXPECT_EQ(claude_args(m).value(), [&] {
    Args a = plain;
    a.insert(a.end(), {"--model", "opus"});
    return a;
  }());
  ClaudeLaunch r = base;
  r.resume_id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  EXPECT_EQ(claude_args(r).value(), [&] {
    Args a = plain;
    a.insert(a.end(), {"--resume", "3F2504E0-4F89-11D3-9A0C-0305E82C3301"});
    return a;
  }());
}

// Starts with several faults at once and mends the one reported each time, so the next one must
// surface: the path, then the model, then the session id. The order matters to callers that show
// the first error.
TEST(ClaudeArgs, RefusalsInTheirOrder) {
  ClaudeLaunch l;
  l.mcp = recorded_mcp(kRun);
  l.mcp_config_file = "/r/\xff/mcp.json";
  l.model = "--yolo";
  l.resume_id = "nope";
  EXPECT_EQ(claude_args(l).error(), LaunchError::InvalidPath);
  l.mcp_config_file = "/r/mcp.json";
  EXPECT_EQ(claude_args(l).error(), LaunchError::InvalidModelName);
  l.model = "sonnet";
  EXPECT_EQ(claude_args(l).error(), LaunchError::InvalidSessionId);
  l.resume_id.reset();
  // With the other faults mended, a bad prompt file path is refused too.
  l.system_prompt_file = "/r/\xff";
  EXPECT_EQ(claude_args(l).error(), LaunchError::InvalidPath);
  ClaudeLaunch no_file;
  // No configuration file is given here, so the shim path has to go into the inline JSON, and it
  // is refused there.
  no_file.mcp = {"/bin/\xff", "u", "/s"};
  EXPECT_EQ(claude_args(no_file).error(), LaunchError::InvalidPath);
}

TEST(TomlQuote, Table) {
  struct Case {
    std::string in, want;
  };
  // Text without apostrophes or control characters goes into single quotes, where TOML takes
  // backslashes literally. Otherwise a double-quoted string with escapes is used. Control
  // characters without a short escape become four uppercase hex digits, and the bytes c2 85 are
  // treated as the single character U+0085. Explicit lengths keep a NUL inside the input.
  const Case cases[] = {
      {"/opt/tavrix/tavrix-mcp", "'/opt/tavrix/tavrix-mcp'"},
      {"C:\\app\\tavrix-mcp.exe", "'C:\\app\\tavrix-mcp.exe'"},
      {"O'Brien", "\"O'Brien\""},
      {"a\tb\\c", "\"a\\tb\\\\c\""},
      {"q\"'", "\"q\\\"'\""},
      {std::string("\b\t\n\f\r", 5), "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x1b\x0b\x7f", 3) + "\xc2\x85", "\"\\u001B\\u000B\\u007F\\u0085\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xc3\xa9t\xc3\xa9", "'\xc3\xa9t\xc3\xa9'"},
      {"", "''"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toml_quote(c.in), c.want);
  }
}

// The settings the plain Codex recording was made with, without a model or resume id. Tests change
// a copy, one field at a time.
CodexLaunch recorded_codex() {
  CodexLaunch l;
  l.work_dir = kCodexWork;
  l.mcp = recorded_mcp(kCodexRun);
  l.prompt = "hello";
  return l;
}

// The recorded Codex argv with the pair that marks the tavrix server
// required, which the recordings predate.
Args with_required(Args recorded) {
  // Searches for the approval setting because the new pair belongs right after it. Inserting at
  // `at + 1` puts "-c" and its value there in that order.
  const auto at = std::find(recorded.begin(), recorded.end(), "mcp_servers.tavrix.default_tools_approval_mode='approve'");
  EXPECT_NE(at, recorded.end());
  recorded.insert(at + 1, {"-c", "mcp_servers.tavrix.required=true"});
  return recorded;
}

TEST(CodexArgs, TheRecordedListsExactly) {
  const Args plain = codex_exec_args(recorded_codex()).value();
  EXPECT_EQ(plain, with_required(recorded_args("codex-exec-launch-args-loopback-mock-tool-turn")));
  // The base count that the next test builds on.
  EXPECT_EQ(plain.size(), 59u);

  CodexLaunch resumed = recorded_codex();
  resumed.resume_id = "01a28b24-b550-7603-ab71-6e339b6c6bba";
  EXPECT_EQ(codex_exec_args(resumed).value(), with_required(recorded_args("codex-exec-loopback-mock-resume")));
}

TEST(CodexArgs, ModelGoalsAndResumeInTheirPlaces) {
  CodexLaunch l = recorded_codex();
  l.model = "gpt-5.1-codex";
  l.resume_id = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
  l.disable_goals = true;
  const Args a = codex_exec_args(l).value();
  // The model, the goals feature and the resume id each add two arguments, giving 65 in all.
  ASSERT_EQ(a.size(), 59u + 2 + 2 + 2);
  // Index 8 is the working directory. The model pair follows at 9 and 10, and the -c pairs begin
  // at 11 instead of 9.
  EXPECT_EQ(Args(a.begin() + 8, a.begin() + 12), (Args{kCodexWork, "--model", "gpt-5.1-codex", "-c"}));
  // The goals feature right after the 17 lockdown features.
  const std::size_t goals = 11 + 10 + 34;
  // `goals` is 55: 11 arguments up to and including the model, 10 of -c pairs, and 34 for 17
  // features at two arguments each. The two entries before it are therefore the last lockdown
  // pair.
  EXPECT_EQ(a.at(goals - 2), "--disable");
  EXPECT_EQ(a.at(goals - 1), "worktrees");
  EXPECT_EQ(Args(a.begin() + goals, a.begin() + goals + 3), (Args{"--disable", "goals", "-c"}));
  // "--" ends the options, and "-" tells Codex to read the prompt from standard input, so the
  // prompt text does not appear among the arguments.
  EXPECT_EQ(Args(a.end() - 4, a.end()), (Args{"resume", "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "--", "-"}));
  EXPECT_EQ(kCodexGoalsFeature, "goals");
}

TEST(CodexArgs, QuotedValuesAndRefusals) {
  CodexLaunch l = recorded_codex();
  l.mcp.shim_path = "/home/o'brien/tavrix-mcp";
  const Args a = codex_exec_args(l).value();
  // The apostrophe rules out a single-quoted TOML string, so the value is in double quotes.
  // Without a model, the first -c value is at index 10.
  EXPECT_EQ(a.at(10), "mcp_servers.tavrix.command=\"/home/o'brien/tavrix-mcp\"");

  CodexLaunch none = recorded_codex();
  // A missing prompt is reported before the bad model name, and an empty prompt counts as missing.
  // Three spaces do count as a prompt, so the model error appears next, and the session id error
  // once the model is removed.
  none.prompt.reset();
  none.model = "--yolo";
  EXPECT_EQ(codex_exec_args(none).error(), LaunchError::MissingPrompt);
  none.prompt = "";
  EXPECT_EQ(codex_exec_args(none).error(), LaunchError::MissingPrompt);
  none.prompt = "   ";
  EXPECT_EQ(codex_exec_args(none).error(), LaunchError::InvalidModelName);
  none.model.reset();
  none.resume_id = "x";
  EXPECT_EQ(codex_exec_args(none).error(), LaunchError::InvalidSessionId);
  none.resume_id.reset();
  EXPECT_TRUE(codex_exec_args(none).ok());
  for (int which = 0; which < 3; ++which) {
    // Starts from valid settings each time and spoils one path: the working directory, the shim or
    // the secret file. The conditional expression picks the field to assign to, so the three
    // fields must share one type.
    CodexLaunch bad = recorded_codex();
    (which == 0 ? bad.work_dir : which == 1 ? bad.mcp.shim_path : bad.mcp.secret_file) = "/x/\xff";
    EXPECT_EQ(codex_exec_args(bad).error(), LaunchError::InvalidPath) << which;
  }
}

// The session puts these texts into its own messages, for example "launch arguments could not be
// built: invalid model name", so a change here shows there too.
TEST(LaunchErrorText, Fixed) {
  EXPECT_EQ(launch_error_text(LaunchError::InvalidModelName), "invalid model name");
  EXPECT_EQ(launch_error_text(LaunchError::InvalidSessionId), "invalid session id");
  EXPECT_EQ(launch_error_text(LaunchError::MissingPrompt), "missing prompt");
  EXPECT_EQ(launch_error_text(LaunchError::InvalidPath), "invalid path");
}

TEST(BuildPrompt, Table) {
  struct Case {
    std::string name;
    // Together these decide whether the instructions are included: they are put in front for the
    // first Codex turn and left out of later ones. For Claude they are left out even on the first
    // turn.
    bool codex, first;
    std::string instructions, context, text, want;
  };
  // Empty instructions still leave their two newlines in front. A context of nothing but white
  // space, including U+3000 and U+00A0, is replaced by the placeholder. Otherwise the context
  // loses white space at its end alone, so "  a  \n" becomes "  a". The user's text is not trimmed
  // at either end.
  const Case cases[] = {
      {"claude first turn", false, true, "Be brief", "", "hi", "# Tavrix context\n(no editor context)\n\n# User request\nhi"},
      {"codex first turn", true, true, "Be brief", "", "hi",
       "Be brief\n\n# Tavrix context\n(no editor context)\n\n# User request\nhi"},
      {"codex later turn", true, false, "Be brief", "", "hi",
       "# Tavrix context\n(no editor context)\n\n# User request\nhi"},
      {"codex empty instructions", true, true, "", "", "hi",
       "\n\n# Tavrix context\n(no editor context)\n\n# User request\nhi"},
      {"white context", false, false, "", "  \n", "x", "# Tavrix context\n(no editor context)\n\n# User request\nx"},
      {"unicode white context", false, false, "", "\xe3\x80\x80\xc2\xa0", "x",
       "# Tavrix context\n(no editor context)\n\n# User request\nx"},
      {"end trimmed, start kept", false, false, "", "  a  \n", "x", "# Tavrix context\n  a\n\n# User request\nx"},
      {"user text kept as is", false, false, "", "file.ts", "  spaced \n",
       "# Tavrix context\nfile.ts\n\n# User request\n  spaced \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_prompt(c.codex, c.first, c.instructions, c.context, c.text), c.want);
  }
}

}  // namespace
