/*
 * Reads and writes variables in a pair list that may hold a name more than once: lookup takes the
 * first match, and setting overwrites that one in place and drops later repeats.
 */
#include "tavrix/bridge/environment.hpp"

#include <algorithm>

namespace tavrix::bridge {

std::optional<std::string> env_value(const EnvPairs& env, std::string_view name) {
  for (const auto& [k, v] : env)
    if (k == name) return v;
  return std::nullopt;
}

void env_set(EnvPairs& env, std::string_view name, std::string value) {
  auto first = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
  if (first == env.end()) {
    env.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  env.erase(std::remove_if(std::next(first), env.end(), [&](const auto& kv) { return kv.first == name; }), env.end());
}

}  // namespace tavrix::bridge
