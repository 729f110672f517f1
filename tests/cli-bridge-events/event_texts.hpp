#pragma once
// Events compared through their JSON form: one readable text per event.

#include <string>
#include <vector>

#include "tavrix/bridge/event.hpp"

namespace tavrix::bridge::testing {

inline std::vector<std::string> texts_of(const BridgeEvents& events) {
  std::vector<std::string> out;
  out.reserve(events.size());
  for (const auto& e : events) out.push_back(to_json(e));
  return out;
}

struct LineCase {
  const char* name;
  std::string line;
  std::vector<std::string> expected;
};

}  // namespace tavrix::bridge::testing
