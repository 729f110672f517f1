#pragma once
// UTF-8 validity and lossy conversion. Invalid sequences become U+FFFD by the
// Unicode "maximal subpart" rule (the same as WHATWG's UTF-8 decode).

#include <string>
#include <string_view>

namespace tavrix::utf8 {

bool is_valid(std::string_view bytes) noexcept;

// Appends `bytes` to `out`, each maximal invalid subpart replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);

// The whole text, lossily converted. Valid input is copied unchanged.
std::string to_lossy(std::string_view bytes);

// Decodes one code point at `pos` of valid UTF-8 and advances `pos`.
// Behaviour on invalid input: returns U+FFFD and advances by the maximal subpart.
char32_t decode_one(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 form of `cp` (a scalar value; surrogates become U+FFFD).
void append_code_point(std::string& out, char32_t cp);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_code_points(std::string_view text) noexcept;

}  // namespace tavrix::utf8
