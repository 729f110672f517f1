#include <cstring>

#include "tavrix/bridge/environment.hpp"

extern char** environ;

namespace tavrix::bridge {

EnvPairs inherited_environment() {
  EnvPairs out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const char* entry = *e;
    const char* eq = std::strchr(entry, '=');
    // An entry without '=' or with an empty name cannot be passed on as a pair.
    if (eq == nullptr || eq == entry) continue;
    out.emplace_back(std::string(entry, eq), std::string(eq + 1));
  }
  return out;
}

}  // namespace tavrix::bridge
