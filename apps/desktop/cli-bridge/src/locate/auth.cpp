/*
 * Finds out whether a provider's command line is installed, new enough, able to run locked down
 * and logged in, by running it and reading its answers. probe_provider locates the program, runs
 * self_check for version, help texts and Codex features, then usually probe_auth, and gives the
 * results to decide_status. cli_status does this for both providers and returns one JSON answer.
 * The steps are coroutines that run one after another and take their arguments by value, so these
 * stay alive across each suspension.
 */
#include <utility>

#include "run_capture.hpp"
#include "tavrix/bridge/child_env.hpp"
#include "tavrix/bridge/locate.hpp"
#include "tavrix/bridge/probe.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge {

namespace {

// The environment comes from the options when set, else from this process. Null stdin means a CLI
// that asks for input reads end of file instead of waiting.
process::SpawnSpec probe_spec(const std::filesystem::path& cli, std::vector<std::string> args, const EnvPairs& extra,
                              const ProbeOptions& opts) {
  process::SpawnSpec spec;
  spec.program = cli;
  spec.args = std::move(args);
  spec.env = cli_child_env(opts.env ? *opts.env : inherited_environment(), cli, extra);
  spec.stdin_mode = process::StdinMode::null;
  return spec;
}

std::vector<std::string> status_args(Provider p) {
  if (p == Provider::Claude) return {"auth", "status", "--json"};
  return {"login", "status"};
}

}  // namespace

// Gives text only for a successful exit with both streams complete. Cut output counts as failure,
// since a missing feature or help text could simply lie beyond the cut.
rt::Task<std::optional<std::string>> run_cli_capture(std::filesystem::path cli, std::vector<std::string> args,
                                                     EnvPairs extra, ProbeOptions opts) {
  auto run = co_await detail::run_captured(probe_spec(cli, std::move(args), extra, opts), opts.output_cap,
                                           opts.output_cap, opts.run_limit);
  if (!run) co_return std::nullopt;
  const detail::RunOutput& r = *run;
  if (!r.status.success()) co_return std::nullopt;
  if (r.out.truncated || r.err.truncated) co_return std::nullopt;
  std::string text;
  utf8::append_lossy(text, r.out.bytes);
  // The line feed keeps the end of stdout from running into the start of stderr: "1.2" and "3"
  // must not read as "1.23".
  text += '\n';
  utf8::append_lossy(text, r.err.bytes);
  co_return text;
}

// Unlike run_cli_capture, this passes a failing exit code on to parse_auth_status, because the
// code is part of the answer. Unconfirmed is returned here only when the run gave no usable
// result.
rt::Task<AuthStatus> probe_auth(Provider p, std::filesystem::path cli, ProbeOptions opts) {
  std::vector<std::string> args = status_args(p);
  // Only the Claude answer is read; Codex tells by its exit code alone.
  const std::size_t out_cap = p == Provider::Claude ? opts.auth_output_cap : 0;
  auto run = co_await detail::run_captured(probe_spec(cli, std::move(args), EnvPairs{}, opts), out_cap, 0, opts.auth_limit);
  if (!run) co_return AuthStatus::Unconfirmed;
  const detail::RunOutput& r = *run;
  // Neither a code nor a signal: somebody else reaped it, so the wait failed.
  if (!r.status.code && !r.status.signal) co_return AuthStatus::Unconfirmed;
  co_return parse_auth_status(p, r.status.code, r.out.truncated, r.out.bytes);
}

namespace {

// What self_check learnt before it stopped. The version is set once it could be parsed, even if a
// later step fails, so the status can still carry it.
struct SelfCheck {
  LockdownOutcome outcome;
  std::optional<CliVersion> version;
  bool codex_goals = false;  // "features list" lists the goals feature
};

struct FeatureCheck {
  bool missing = false;  // a lockdown feature is not listed
  bool goals = false;
};

// Codex's "features list": none when the run failed.
rt::Task<std::optional<FeatureCheck>> check_features(std::filesystem::path cli, ProbeOptions opts) {
  std::vector<std::string> args;
  args.emplace_back("features");
  args.emplace_back("list");
  auto text = co_await run_cli_capture(cli, std::move(args), EnvPairs{}, opts);
  if (!text) co_return std::nullopt;
  const auto listed = feature_names(*text);
  // A single unlisted lockdown feature is enough to set missing. The goals feature is looked up
  // separately and its absence does not count as missing.
  co_return FeatureCheck{!missing_features(codex_lockdown_features(), listed).empty(),
                         lists_feature(listed, kCodexGoalsFeature)};
}

// The version and lockdown steps; the first that decides ends the check.
rt::Task<SelfCheck> self_check(Provider p, std::filesystem::path cli, ProbeOptions opts) {
  // Without a verified minimum there is nothing to compare with, so the CLI is not run for this
  // check.
  auto minimum = verified_minimum(p);
  if (!minimum) co_return SelfCheck{LockdownOutcome::NoVerifiedVersion, std::nullopt};
  // (Argument lists are built outside the awaits: GCC 12 cannot keep an
  // initializer list's array in a coroutine frame.)
  std::vector<std::string> version_args;
  version_args.emplace_back("--version");
  auto version_text = co_await run_cli_capture(cli, std::move(version_args), EnvPairs{}, opts);
  if (!version_text) co_return SelfCheck{LockdownOutcome::CheckRunFailed, std::nullopt};
  const VersionCheck check = check_cli_version(*version_text, *minimum);
  if (check.kind == VersionCheck::Unparsable) co_return SelfCheck{LockdownOutcome::VersionUnreadable, std::nullopt};
  if (check.kind == VersionCheck::TooOld) co_return SelfCheck{LockdownOutcome::VersionTooOld, check.version};

  auto help = co_await run_cli_capture(cli, help_args(p), EnvPairs{}, opts);
  if (!help) co_return SelfCheck{LockdownOutcome::CheckRunFailed, check.version};
  // One absent help text is enough, but the check goes on, so a failed Codex feature run still
  // takes precedence and gives CheckRunFailed.
  bool missing = !missing_help_texts(required_help_texts(p), *help).empty();
  bool goals = false;
  if (p == Provider::Codex) {
    // Run whether or not help texts were missing.
    auto features = co_await check_features(cli, opts);
    if (!features) co_return SelfCheck{LockdownOutcome::CheckRunFailed, check.version};
    // Only ever sets the flag, so a good feature list cannot undo a missing help text.
    if (features->missing) missing = true;
    goals = features->goals;
  }
  co_return SelfCheck{missing ? LockdownOutcome::SupportMissing : LockdownOutcome::Passed, check.version, goals};
}

ProviderStatus with_goals(ProviderStatus s, bool goals) {
  s.codex_goals = goals;
  return s;
}

}  // namespace

// The environment is fixed once at the start, so the search for the CLI and all its runs see the
// same variables.
rt::Task<ProviderStatus> probe_provider(Provider p, ProbeOptions opts) {
  if (!opts.env) opts.env = inherited_environment();
  auto located = locate_cli(p, *opts.env);
  if (!located) co_return not_installed_status(p);
  const std::filesystem::path cli = *located;
  const SelfCheck check = co_await self_check(p, cli, opts);
  AuthStatus auth = AuthStatus::Unconfirmed;
  // The login is not probed when the version is unreadable or too old, and stays Unconfirmed. The
  // other outcomes still probe it, even CheckRunFailed and NoVerifiedVersion.
  if (check.outcome != LockdownOutcome::VersionUnreadable && check.outcome != LockdownOutcome::VersionTooOld)
    auth = co_await probe_auth(p, cli, opts);
  co_return with_goals(decide_status(p, cli, check.outcome, check.version, auth), check.codex_goals);
}

// The second probe starts only after the first has finished, so their running times add up. Each
// gets its own copy of the options.
rt::Task<std::string> cli_status(ProbeOptions opts) {
  ProviderStatus claude = co_await probe_provider(Provider::Claude, opts);
  ProviderStatus codex = co_await probe_provider(Provider::Codex, opts);
  co_return status_answer_json(claude, codex);
}

}  // namespace tavrix::bridge
