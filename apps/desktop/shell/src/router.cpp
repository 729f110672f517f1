/*
 * Takes a named webview call to its command body and sends back the answer. route_command looks
 * the name up and checks that a body is wired; quick commands then run before it returns, while
 * the rest become a spawned coroutine that owns the call. Both ways read arguments in a fixed
 * order and stop at the first bad one, so a call is answered either with that error or with the
 * body's result. A command is thus described in several places that must agree: the name table,
 * is_quick, has and the switch that reads its arguments.
 */
#include "tavrix/shell/router.hpp"

#include <array>
#include <utility>
#include <variant>

#include "tavrix/shell/command_args.hpp"

namespace tavrix::shell {
namespace {

// Searched in both directions and the first match wins, so a name or a Command listed twice would
// hide its later entry.
constexpr std::array<std::pair<std::string_view, Command>, 14> kNames{{
    {"open_external", Command::open_external},
    {"cli_tool_result", Command::cli_tool_result},
    {"cli_login_cancel", Command::cli_login_cancel},
    {"desktop_oauth_listen", Command::desktop_oauth_listen},
    {"desktop_oauth_cancel", Command::desktop_oauth_cancel},
    {"cli_status", Command::cli_status},
    {"cli_login_start", Command::cli_login_start},
    {"cli_history_delete", Command::cli_history_delete},
    {"cli_session_open", Command::cli_session_open},
    {"cli_send", Command::cli_send},
    {"cli_interrupt", Command::cli_interrupt},
    {"cli_session_close", Command::cli_session_close},
    {"cli_sign_out", Command::cli_sign_out},
    {"desktop_oauth_wait", Command::desktop_oauth_wait},
}};

std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Success and failure both arrive as finished JSON; ok only picks the side that receives it.
void answer(webview::Responder& r, SerializedAnswer a) {
  if (a.ok) {
    r.resolve(std::move(a.json));
  } else {
    r.reject(std::move(a.json));
  }
}

// Plain-string rejections (open_external and the sign-in commands).
void answer_plain(webview::Responder& r, Result<JsonText, std::string> a) {
  if (a) {
    r.resolve(std::move(a).value());
  } else {
    r.reject(json_text(a.error()));
  }
}

// Commands that answer null on success and a plain string on failure
// (open_external, desktop_oauth_cancel).
void answer_null(webview::Responder& r, const Result<void, std::string>& done) {
  if (done) {
    r.resolve("null");
  } else {
    r.reject(json_text(done.error()));
  }
}

// The params of cli_session_open, checked by the record's reader when one is
// wired.
Result<json::Value, ArgError> read_session_open(const CommandArgs& args, const CommandBodies& bodies) {
  auto params = args.any("params");
  if (!params) return params;
  if (!params->is_object() && !params->is_array()) return err(args.invalid("params", "must be a struct SessionOpen"));
  if (bodies.session_open_check) {
    // The check returns a reason only on failure, and the reason is wrapped as an error about
    // params so that the page learns which argument was bad.
    if (auto why = bodies.session_open_check(*params)) return err(args.invalid("params", *why));
  }
  return params;
}

}  // namespace

std::optional<Command> match_command(std::string_view name) noexcept {
  for (const auto& [text, c] : kNames)
    if (text == name) return c;
  return std::nullopt;
}

std::string_view command_name(Command c) noexcept {
  for (const auto& [text, id] : kNames)
    if (id == c) return text;
  return {};
}

// A command not listed counts as a task, so a quick one added without a line here would end in the
// default of prepare_task and be rejected.
bool is_quick(Command c) noexcept {
  switch (c) {
    case Command::open_external:
    case Command::cli_tool_result:
    case Command::cli_login_cancel:
    case Command::desktop_oauth_listen:
    case Command::desktop_oauth_cancel:
      return true;
    default:
      return false;
  }
}

// With no default in the switch, a compiler can warn about a Command without a case. An unset body
// gives false, and route_command then leaves that command unhandled.
bool CommandBodies::has(Command c) const noexcept {
  switch (c) {
    case Command::open_external: return static_cast<bool>(open_external);
    case Command::cli_tool_result: return static_cast<bool>(cli_tool_result);
    case Command::cli_login_cancel: return static_cast<bool>(cli_login_cancel);
    case Command::desktop_oauth_listen: return static_cast<bool>(desktop_oauth_listen);
    case Command::desktop_oauth_cancel: return static_cast<bool>(desktop_oauth_cancel);
    case Command::cli_status: return static_cast<bool>(cli_status);
    case Command::cli_login_start: return static_cast<bool>(cli_login_start);
    case Command::cli_history_delete: return static_cast<bool>(cli_history_delete);
    case Command::cli_session_open: return static_cast<bool>(cli_session_open);
    case Command::cli_send: return static_cast<bool>(cli_send);
    case Command::cli_interrupt: return static_cast<bool>(cli_interrupt);
    case Command::cli_session_close: return static_cast<bool>(cli_session_close);
    case Command::cli_sign_out: return static_cast<bool>(cli_sign_out);
    case Command::desktop_oauth_wait: return static_cast<bool>(desktop_oauth_wait);
  }
  return false;
}

bool Router::route_command(webview::Call& call) const {
  auto c = match_command(call.command);
  // False leaves call untouched and unanswered, so the caller still holds its responder.
  if (!c || !bodies_->has(*c)) return false;
  if (is_quick(*c)) {
    run_quick(*c, call);
  } else {
    // The task shares ownership of the bodies, so they stay alive until it ends even if the Router
    // goes first; call is moved because nothing here may answer it afterwards.
    spawn_(run_task(bodies_, *c, std::move(call)));
  }
  return true;
}

// Bails out of a body with the argument error of the first bad argument.
#define TAVRIX_ARG(var, expr)                   \
  auto var = (expr);                            \
  if (!var) {                                   \
    r.reject(std::move(var).error());           \
    TAVRIX_ARG_RETURN;                          \
  }

void Router::run_quick(Command c, webview::Call& call) const {
  auto& r = call.responder;
// TAVRIX_ARG expands this name where it is used, after the reject, so the function ends with one
// answer sent.
#define TAVRIX_ARG_RETURN return
  TAVRIX_ARG(args, CommandArgs::parse(call.command, call.args));
  switch (c) {
    case Command::open_external: {
      TAVRIX_ARG(url, args->string("url"));
      answer_null(r, bodies_->open_external(*url));
      return;
    }
    case Command::cli_tool_result: {
      // Argument order decides the error: with turnId and ok both bad, only turnId is reported.
      TAVRIX_ARG(turn, args->uuid("turnId"));
      TAVRIX_ARG(call_id, args->string("callId"));
      TAVRIX_ARG(ok, args->boolean("ok"));
      TAVRIX_ARG(result, args->any("result"));
      answer(r, serialize_command_error(bodies_->cli_tool_result(*turn, *call_id, *ok, std::move(*result))));
      return;
    }
    case Command::cli_login_cancel: {
      TAVRIX_ARG(login, args->uuid("loginId"));
      r.resolve(bodies_->cli_login_cancel(*login));
      return;
    }
    case Command::desktop_oauth_listen: {
      TAVRIX_ARG(state, args->string("state"));
      answer_plain(r, bodies_->desktop_oauth_listen(*state));
      return;
    }
    case Command::desktop_oauth_cancel: {
      TAVRIX_ARG(session, args->string("session"));
      answer_null(r, bodies_->desktop_oauth_cancel(*session));
      return;
    }
    default:
      return;  // tasks never come here
  }
#undef TAVRIX_ARG_RETURN
}

namespace {

using PlainResult = Result<JsonText, std::string>;
// What a task command becomes once its arguments are read: the argument
// error, or the body's (not yet started) task.
using Prepared = std::variant<ArgError, Task<CliResult>, Task<PlainResult>>;

#undef TAVRIX_ARG
// Unlike the earlier form, this one answers nothing: it returns the error as alternative 0, and
// run_task rejects with it. The index picks the alternative outright, with no conversion to choose
// among.
#define TAVRIX_ARG(var, expr) \
  auto var = (expr);          \
  if (!var) return Prepared(std::in_place_index<0>, std::move(var).error());

// Plain function, so the coroutine below stays small: reads the arguments in
// the order of the table and calls the body.
Prepared prepare_task(const CommandBodies& bodies, Command c, const webview::Call& call) {
  // cli_status and cli_sign_out read no argument, so they ignore whatever
  // they are given.
  if (c == Command::cli_status) return bodies.cli_status();
  if (c == Command::cli_sign_out) return bodies.cli_sign_out();
  TAVRIX_ARG(args, CommandArgs::parse(call.command, call.args));
  switch (c) {
    case Command::cli_login_start: {
      TAVRIX_ARG(provider, args->string("provider"));
      return bodies.cli_login_start(std::move(*provider));
    }
    case Command::cli_history_delete: {
      TAVRIX_ARG(provider, args->string("provider"));
      return bodies.cli_history_delete(std::move(*provider));
    }
    case Command::cli_session_open: {
      TAVRIX_ARG(params, read_session_open(*args, bodies));
      return bodies.cli_session_open(std::move(*params));
    }
    case Command::cli_send: {
      TAVRIX_ARG(session, args->uuid("sessionId"));
      TAVRIX_ARG(text, args->string("text"));
      TAVRIX_ARG(context, args->string("context"));
      return bodies.cli_send(*session, std::move(*text), std::move(*context));
    }
    case Command::cli_interrupt: {
      TAVRIX_ARG(session, args->uuid("sessionId"));
      return bodies.cli_interrupt(*session);
    }
    case Command::cli_session_close: {
      TAVRIX_ARG(session, args->uuid("sessionId"));
      // Two layers: the outer result fails on a bad value, while the inner optional may be empty
      // and is passed on as it is.
      TAVRIX_ARG(delete_history, args->optional_boolean("deleteHistory"));
      return bodies.cli_session_close(*session, *delete_history);
    }
    case Command::desktop_oauth_wait: {
      TAVRIX_ARG(session, args->string("session"));
      TAVRIX_ARG(timeout, args->optional_count("timeoutSecs"));
      return bodies.desktop_oauth_wait(std::move(*session), *timeout);
    }
    default:
      // Quick commands never come here.
      return Prepared(std::in_place_index<0>, json_text("command " + call.command + " is not a task"));
  }
}

}  // namespace

// Parameters are taken by value because the coroutine outlives the statement that spawned it:
// owner and call live in its frame until the answer is sent, where references could dangle.
Task<void> Router::run_task(std::shared_ptr<const CommandBodies> owner, Command c, webview::Call call) {
  Prepared prepared = prepare_task(*owner, c, call);
  // The index follows the order in Prepared: 0 is an argument error, ready to reject with, 1 a
  // CliResult task and 2 a PlainResult task, each with its own way to answer.
  if (prepared.index() == 0) {
    call.responder.reject(std::move(std::get<0>(prepared)));
  } else if (prepared.index() == 1) {
    // The body runs only from here on; the task is moved out of the variant to be awaited.
    CliResult result = co_await std::move(std::get<1>(prepared));
    answer(call.responder, serialize_command_error(std::move(result)));
  } else {
    PlainResult result = co_await std::move(std::get<2>(prepared));
    answer_plain(call.responder, std::move(result));
  }
}

#undef TAVRIX_ARG

}  // namespace tavrix::shell
