/*
 * Reads one output line into a JSON object and gives typed access to its members. read_typed_line
 * rejects what is not an object with a string "type"; the accessors then all look members up
 * through member, so absent and wrongly typed values need no separate handling by the parsers. The
 * pointers and views they return lead into the parsed value and must not outlive it.
 */
#include "line_reading.hpp"

#include "tavrix/common/unicode.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge::detail {

namespace {

// A line that begins and ends with an ASCII character other than white space
// has nothing to trim, whatever lies between; the lenient reader repairs the
// UTF-8 of the rest as it would have been repaired here.
bool nothing_to_trim(std::string_view line) noexcept {
  // A byte of 0x80 or more may belong to a Unicode space or to broken UTF-8, so it sends the line
  // down the slower path.
  const auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && !unicode::is_white_space(b);
  };
  // The empty test comes first because front and back are undefined on an empty view.
  return !line.empty() && plain(line.front()) && plain(line.back());
}

}  // namespace

std::optional<json::Object> read_typed_line(std::string_view line, boost::json::storage_ptr storage) {
  std::string repaired;
  std::string_view text = line;
  if (!nothing_to_trim(line)) {
    // Trimming needs valid UTF-8; copy only when the line is not.
    if (!utf8::is_valid(line)) {
      // The repaired text lives outside this block, as the view is still read by the parser below.
      repaired = utf8::to_lossy(line);
      text = repaired;
    }
    text = unicode::trim_white_space(text);
    if (text.empty()) return std::nullopt;
  }
  auto parsed = json::read_lenient(text, json::kMaxDepth, std::move(storage));
  if (!parsed) return std::nullopt;
  json::Value& v = *parsed;
  if (!v.is_object()) return std::nullopt;
  const json::Value* type = v.get_object().if_contains("type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  // Moving keeps the object in its storage, which must therefore outlive the result.
  return std::move(v.get_object());
}

const json::Value* member(const json::Object& o, std::string_view key) noexcept {
  return o.if_contains(key);
}

// A member holding JSON null gives a pointer to that null, not nullptr; callers that treat both
// alike must test for it.
const json::Value* member(const json::Value& v, std::string_view key) noexcept {
  const json::Object* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

namespace {
// An empty string is present, not absent, and the view copies nothing.
std::optional<std::string_view> string_value(const json::Value* v) noexcept {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  const auto& s = v->get_string();
  return std::string_view(s.data(), s.size());
}
}  // namespace

std::optional<std::string_view> text_of(const json::Object& o, std::string_view key) noexcept {
  return string_value(member(o, key));
}

std::optional<std::string_view> text_of(const json::Value& v, std::string_view key) noexcept {
  return string_value(member(v, key));
}

std::string_view text_or_empty(const json::Object& o, std::string_view key) noexcept {
  return text_of(o, key).value_or(std::string_view());
}

std::string_view text_or_empty(const json::Value& v, std::string_view key) noexcept {
  return text_of(v, key).value_or(std::string_view());
}

std::uint64_t count_of(const json::Value& v, std::string_view key) noexcept {
  const json::Value* m = member(v, key);
  if (m == nullptr) return 0;
  // An integer may be held as either kind, so both are tested: -5 gives 0, and values above the
  // signed range are kept.
  if (m->is_uint64()) return m->get_uint64();
  if (m->is_int64()) {
    const std::int64_t n = m->get_int64();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;  // fractions, strings, null, containers
}

// The string "true" and the number 1 both read as false.
bool flag_of(const json::Value& v, std::string_view key) noexcept {
  const json::Value* m = member(v, key);
  return m != nullptr && m->is_bool() && m->get_bool();
}

std::string join_text_blocks(const json::Array& blocks) {
  const auto text_block = [](const json::Value& b) -> std::optional<std::string_view> {
    const auto type = text_of(b, "type");
    if (!type || *type != "text") return std::nullopt;
    return text_of(b, "text");
  };
  // Sized first, so that a long result is copied once.
  std::size_t size = 0;
  // Counts one separator per text, one more than is written: "a" and "b" reserve 4 bytes for the 3
  // of "a\nb".
  for (const json::Value& b : blocks) {
    if (auto t = text_block(b)) size += t->size() + 1;
  }
  std::string out;
  out.reserve(size);
  bool first = true;
  for (const json::Value& b : blocks) {
    auto t = text_block(b);
    if (!t) continue;
    // A flag, not a test for empty output: an empty first text followed by "b" must still give a
    // line feed and "b".
    if (!first) out.push_back('\n');
    out.append(*t);
    first = false;
  }
  return out;
}

// Sorting makes the text independent of the member order in the line.
std::string compact(const json::Value& v) { return json::write_sorted(v); }

}  // namespace tavrix::bridge::detail
