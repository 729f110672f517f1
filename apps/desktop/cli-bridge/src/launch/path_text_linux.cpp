#include "tavrix/bridge/launch.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge {

// Linux paths are bytes; as text they must be UTF-8.
std::optional<std::string> path_text(const std::filesystem::path& p) {
  const std::string& bytes = p.native();
  if (!utf8::is_valid(bytes)) return std::nullopt;
  return bytes;
}

}  // namespace tavrix::bridge
