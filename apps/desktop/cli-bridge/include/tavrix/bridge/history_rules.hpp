#pragma once
// The pure rules of the CLI history deletion: how a Claude project folder is
// named, which Codex files are session rollouts, what a rollout's first line
// records, and how two paths compare. No file is touched here.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrix::bridge {

// Every character that is not an ASCII letter or digit becomes one "-", one
// per Unicode scalar value (so "é" gives one "-"). `text` is valid UTF-8.
std::string dash_non_alnum(std::string_view text);

// A Codex session file: valid UTF-8, "rollout-" first and ".jsonl" last,
// letter case exact.
bool is_rollout_name(std::string_view name) noexcept;

// The working folder that a rollout's first line records: the line (its line
// feed included or not) is valid UTF-8 and, trimmed of white space, one JSON
// object whose "payload" is an object with a string "cwd". Anything else:
// none, and the file is not ours to judge.
std::optional<std::string> rollout_cwd(std::string_view first_line);

// A path as its components: repeated separators, a trailing separator and
// "." components make no difference; ".." is a component like any other.
struct PathParts {
  bool rooted = false;  // a leading "/"
  std::vector<std::string_view> parts;
  friend bool operator==(const PathParts&, const PathParts&) = default;
};
// The views point into `path`.
PathParts path_parts(std::string_view path);

bool same_path(std::string_view a, std::string_view b);
// `base`'s components are a leading part of `path`'s, and the two differ.
bool lies_strictly_inside(std::string_view path, std::string_view base);

// `path` with "." and ".." resolved by the text alone (".." at the root stays
// at the root; leading ".." of a relative path stay). For paths whose existing
// part is already free of links.
std::string lexically_normal(std::string_view path);

}  // namespace tavrix::bridge
