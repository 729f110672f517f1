#pragma once
// A process environment as an ordered list of (name, value) pairs, the form
// in which the bridge edits a child's environment before it starts.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix::bridge {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// This program's own environment, in the order the system holds it.
EnvPairs inherited_environment();

// The value of the first pair named exactly `name`.
std::optional<std::string> env_value(const EnvPairs& env, std::string_view name);

// Sets `name` (replacing every pair of that exact name, in place of the
// first), or appends it.
void env_set(EnvPairs& env, std::string_view name, std::string value);

}  // namespace tavrix::bridge
