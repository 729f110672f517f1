#include "tools_page.hpp"

#include <cstdlib>
#include <fstream>

#include "page_harness.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace tavrix::bench {

// The variables are set process-wide, so this has to run before the sessions whose children
// inherit them. If the fake program cannot be installed, none of the variables below are touched.
Result<void, std::string> install_tools_cli(const fs::path& folder, int calls_per_turn, const fs::path& times_file) {
  if (auto installed = install_fake_claude(folder / "bin", TAVRIX_TOOLS_CLI); !installed) return installed;
  ::setenv("TAVRIX_MCP_SHIM", TAVRIX_MCP_PROGRAM, 1);
  ::setenv("TOOLS_CLI_CALLS", std::to_string(calls_per_turn).c_str(), 1);
  ::setenv("TOOLS_CLI_TIMES", times_file.c_str(), 1);
  ::setenv("TOOLS_CLI_TURN", TAVRIX_TOOL_TURN, 1);
  return {};
}

std::vector<std::string> tools_cli_env(const fs::path& times_file) {
  std::vector<std::string> env;
  // The inherited entry is dropped rather than followed by a second one, since getenv usually
  // returns the first match and the times would land in the page run's file.
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("TOOLS_CLI_TIMES=", 0) != 0) env.emplace_back(*e);
  env.push_back("TOOLS_CLI_TIMES=" + times_file.string());
  return env;
}

// Evaluate once per page, as a second run would add the listeners again. turn() registers its
// waiter before sending, so an early turn_done is not lost; waiters are keyed by session id, which
// allows one pending turn per session but many sessions at once.
const std::string_view kChatHelpers = R"(
  var T = window.__TAVRIX__;
  var bench = window.bench = {waiting: new Map(), retries: 0};
  await T.event.listen('cli://tool-call', function (e) {
    var c = e.payload;
    T.invoke('cli_tool_result', {turnId: c.turnId, callId: c.callId, ok: true, result: c.arguments});
  });
  await T.event.listen('cli://event', function (e) {
    var p = e.payload, ev = p.event;
    if (ev.type !== 'bridge' || ev.data.type !== 'turn_done') return;
    var resolve = bench.waiting.get(p.sessionId);
    if (resolve) {
      bench.waiting.delete(p.sessionId);
      resolve(ev.data.data);
    }
  });
  bench.open = async function () {
    var open = await T.invoke('cli_session_open', {params: {provider: 'claude', mode: 'chat',
                                                            instructions: 'Be brief.', tools: [{name: 'echo'}]}});
    return open.sessionId;
  };
  bench.turn = async function (id) {
    var done = new Promise(function (resolve) { bench.waiting.set(id, resolve); });
    for (;;) {
      try {
        await T.invoke('cli_send', {sessionId: id, text: 'go', context: ''});
        break;
      } catch (e) {
        // The turn before may still be ending in the host when its end is heard.
        if (!e || e.code !== 'turn_in_progress') throw new Error('cli_send: ' + JSON.stringify(e));
        bench.retries++;
        await new Promise(function (r) { setTimeout(r, 1); });
      }
    }
    var end = await done;
    if (end.error !== null) throw new Error('the turn ended with ' + end.error);
  };
  return true;)";

std::vector<double> read_times(const fs::path& times_file) {
  std::vector<double> us;
  std::ifstream in(times_file);
  // Stops at the first text that is not a number; a file that cannot be opened gives an empty
  // list.
  for (double v; in >> v;) us.push_back(v);
  return us;
}

}  // namespace tavrix::bench
