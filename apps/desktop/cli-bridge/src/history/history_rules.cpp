/*
 * Text rules for finding and matching stored history: folder-style names made from text, rollout
 * file names, the working folder named in a rollout's first line, and paths compared or tidied as
 * text. Nothing here touches the file system, so links are not resolved and a path need not exist.
 * same_path, lies_strictly_inside and lexically_normal all rest on path_parts, whose parts are
 * views into the caller's text and are valid only as long as that text.
 */
#include "tavrix/bridge/history_rules.hpp"

#include "tavrix/common/json.hpp"
#include "tavrix/common/unicode.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge {

namespace {

bool is_ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

// Every character outside ASCII letters and digits becomes one dash: "/home/a.b" gives
// "-home-a-b". The mapping loses information, as "a.b" and "a-b" both give "a-b", so a result
// cannot be turned back into its source.
std::string dash_non_alnum(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_ascii_alnum(text[pos])) {
      out += text[pos++];
      continue;
    }
    (void)utf8::decode_one(text, pos);  // one "-" per character, whatever its length
    out += '-';
  }
  return out;
}

bool is_rollout_name(std::string_view name) noexcept {
  constexpr std::string_view prefix = "rollout-";
  constexpr std::string_view suffix = ".jsonl";
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix) &&
         utf8::is_valid(name);
}

std::optional<std::string> rollout_cwd(std::string_view first_line) {
  if (!utf8::is_valid(first_line)) return std::nullopt;
  auto value = json::read_strict(unicode::trim_white_space(first_line));
  if (!value) return std::nullopt;
  const auto* header = value->if_object();
  if (!header) return std::nullopt;
  const auto* payload = header->if_contains("payload");
  if (!payload || !payload->is_object()) return std::nullopt;
  const auto* cwd = payload->get_object().if_contains("cwd");
  if (!cwd || !cwd->is_string()) return std::nullopt;
  return std::string(cwd->get_string());
}

PathParts path_parts(std::string_view path) {
  PathParts p;
  p.rooted = path.starts_with('/');
  std::size_t start = 0;
  // A doubled or trailing slash yields an empty part, which is dropped with any ".", while ".." is
  // kept: "/a//b/./" gives rooted with parts a and b.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") p.parts.push_back(part);
    start = end + 1;
  }
  return p;
}

bool same_path(std::string_view a, std::string_view b) { return path_parts(a) == path_parts(b); }

// Whole parts are compared, so "/ab" does not lie inside "/a", and equal paths fail on the part
// count. A ".." counts as an ordinary part here.
bool lies_strictly_inside(std::string_view path, std::string_view base) {
  const PathParts p = path_parts(path);
  const PathParts b = path_parts(base);
  if (p.rooted != b.rooted || p.parts.size() <= b.parts.size()) return false;
  for (std::size_t i = 0; i < b.parts.size(); ++i)
    if (p.parts[i] != b.parts[i]) return false;
  return true;
}

// A ".." cancels the part before it unless that is itself a kept "..": "/a/../../b" gives "/b",
// "a/../../b" gives "../b".
std::string lexically_normal(std::string_view path) {
  const PathParts in = path_parts(path);
  std::vector<std::string_view> out;
  for (std::string_view part : in.parts) {
    if (part != "..") {
      out.push_back(part);
    } else if (!out.empty() && out.back() != "..") {
      out.pop_back();
    } else if (!in.rooted) {
      out.push_back(part);  // a relative path may climb; the root has no parent
    }
  }
  std::string text = in.rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) text += '/';
    text += out[i];
  }
  // Only a relative path can end up empty, such as "a/..", because a rooted one keeps its slash.
  if (text.empty()) text = ".";
  return text;
}

}  // namespace tavrix::bridge
