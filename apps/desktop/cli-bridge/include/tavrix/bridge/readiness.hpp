#pragma once
// The pure rules of the readiness probe: the version check, the lockdown
// self-check lists, the login-status answer and the final verdict. The runs
// themselves are in probe.hpp.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/bridge/provider.hpp"

namespace tavrix::bridge {

enum class ProviderState : std::uint8_t { NotInstalled = 0, LoggedOut, VersionUnsupported, LockdownFailed, Ready };
// "NotInstalled", "LoggedOut", ... as the web application reads them.
std::string_view state_name(ProviderState s) noexcept;
// "cli_not_installed", "cli_logged_out", "cli_version_unsupported",
// "lockdown_failed"; none for Ready.
std::optional<std::string_view> detail_code(ProviderState s) noexcept;

enum class AuthStatus : std::uint8_t { LoggedIn = 0, NotLoggedIn, Unconfirmed };

struct CliVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const CliVersion&, const CliVersion&) = default;
  std::string to_string() const;
};

struct VersionCheck {
  enum Kind : std::uint8_t { Unparsable, TooOld, Supported } kind;
  std::optional<CliVersion> version;  // present for TooOld and Supported
};

// The first maximal run of digits and dots whose first three dot-separated fields are
// decimal numbers that fit 64 bits; fields after the third are ignored.
std::optional<CliVersion> parse_cli_version(std::string_view text);
VersionCheck check_cli_version(std::string_view text, CliVersion minimum);
// The oldest version verified with the lockdown launch.
std::optional<CliVersion> verified_minimum(Provider p) noexcept;

// The self-check: the help run's arguments, the texts its output must hold
// (substring, case-sensitive) and, for Codex, the feature names that
// "features list" must list.
std::vector<std::string> help_args(Provider p);
std::span<const std::string_view> required_help_texts(Provider p) noexcept;
// The 17 Codex features, in the order the launch disables them.
std::span<const std::string_view> codex_lockdown_features() noexcept;
// A Codex feature whose tools run without printing any event. Disabled at
// launch only when "features list" lists it: an unknown name stops the CLI.
inline constexpr std::string_view kCodexGoalsFeature = "goals";

std::vector<std::string_view> missing_help_texts(std::span<const std::string_view> required, std::string_view help);
// The first word (Unicode white space) of every line; lines end at a line
// feed with a carriage return before it dropped.
std::vector<std::string_view> feature_names(std::string_view text);
bool lists_feature(std::span<const std::string_view> listed, std::string_view name) noexcept;
std::vector<std::string_view> missing_features(std::span<const std::string_view> required,
                                               std::span<const std::string_view> listed);

enum class LockdownOutcome : std::uint8_t {
  VersionUnreadable,
  VersionTooOld,
  NoVerifiedVersion,
  SupportMissing,
  CheckRunFailed,
  Passed,
};

// The Claude login-status answer: exactly one JSON object whose "loggedIn"
// is a boolean. Anything else is Unconfirmed.
AuthStatus read_auth_json(std::string_view text);
// `exit_code` is absent when the child died by a signal.
AuthStatus parse_auth_status(Provider p, std::optional<int> exit_code, bool truncated, std::string_view stdout_text);

struct ProviderStatus {
  Provider provider = Provider::Claude;
  ProviderState state = ProviderState::NotInstalled;
  std::optional<std::string_view> detail;
  std::optional<std::string> version;
  std::optional<std::filesystem::path> cli_path;
  AuthStatus auth = AuthStatus::Unconfirmed;
  bool login_unconfirmed = false;
  // Codex: "features list" listed kCodexGoalsFeature, so the launch disables it.
  bool codex_goals = false;
};

ProviderStatus not_installed_status(Provider p);
// The verdict once the self-check and (unless the version was refused) the
// login status are known. `version` is the detected one.
ProviderStatus decide_status(Provider p, std::filesystem::path cli_path, LockdownOutcome outcome,
                             std::optional<CliVersion> version, AuthStatus auth);

// One entry of the status answer: {"detail","loginUnconfirmed","provider","state","version"}.
std::string status_entry_json(const ProviderStatus& s);
// {"providers":[Claude entry, Codex entry]}.
std::string status_answer_json(const ProviderStatus& claude, const ProviderStatus& codex);

}  // namespace tavrix::bridge
