#pragma once
// The Unicode White_Space property (25 code points), for trimming and
// splitting text the way the rest of the system expects.

#include <string_view>
#include <vector>

namespace tavrix::unicode {

bool is_white_space(char32_t cp) noexcept;

// `text` is valid UTF-8; the result is a view into it.
std::string_view trim_white_space(std::string_view text) noexcept;
std::string_view trim_start_white_space(std::string_view text) noexcept;
std::string_view trim_end_white_space(std::string_view text) noexcept;

// Splits at runs of White_Space; no empty words.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace tavrix::unicode
