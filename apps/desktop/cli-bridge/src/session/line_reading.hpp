#pragma once
// Reading rules shared by both CLI line parsers: outside lines are untrusted,
// so a missing member or one of the wrong JSON type reads as absent.

#include <boost/json/monotonic_resource.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/bridge/event.hpp"
#include "tavrix/common/json.hpp"

namespace tavrix::bridge::detail {

// Lossy UTF-8, Unicode white space trimmed, one JSON value nested at most 127
// levels. Gives the value only when it is an object with a string "type".
// Its memory comes from `storage`.
std::optional<json::Object> read_typed_line(std::string_view line,
                                            boost::json::storage_ptr storage = {});

// The member `key` of `v` when `v` is an object that has it.
const json::Value* member(const json::Value& v, std::string_view key) noexcept;
const json::Value* member(const json::Object& o, std::string_view key) noexcept;

// The member's value when it is a JSON string.
std::optional<std::string_view> text_of(const json::Object& o, std::string_view key) noexcept;
std::optional<std::string_view> text_of(const json::Value& v, std::string_view key) noexcept;

// The same, empty when absent.
std::string_view text_or_empty(const json::Object& o, std::string_view key) noexcept;
std::string_view text_or_empty(const json::Value& v, std::string_view key) noexcept;

// A non-negative integer that fits 64 bits, else 0.
std::uint64_t count_of(const json::Value& v, std::string_view key) noexcept;

// A JSON boolean, else false.
bool flag_of(const json::Value& v, std::string_view key) noexcept;

// The texts of the elements that are objects with "type" "text" and a string
// "text", joined with a line feed.
std::string join_text_blocks(const json::Array& blocks);

// Compact JSON text of a value, objects sorted by key at every depth.
std::string compact(const json::Value& v);

// The events `map(out, line, type)` makes of a readable line; nothing for a
// line that cannot be read, or whose reading runs out of memory.
template <class Map>
BridgeEvents map_typed_line(std::string_view line, Map&& map) {
  BridgeEvents out;
  try {
    // The parsed line lives only for this call and events copy what they
    // keep, so its memory comes from an arena, most lines from this frame:
    // no allocation per string and container, nothing freed one by one.
    unsigned char room[4096];
    boost::json::monotonic_resource arena(room, sizeof room);
    if (const auto parsed = read_typed_line(line, &arena)) {
      map(out, *parsed, *text_of(*parsed, "type"));
    }
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

}  // namespace tavrix::bridge::detail
