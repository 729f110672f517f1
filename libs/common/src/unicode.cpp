/*
 * Trims and splits UTF-8 text at white space, copying no characters: the results are views, so the
 * caller's text must outlive them. The scans move by whole code points. Forward ones measure the
 * space at a position, where length 0 means there is none; the backward one first finds where the
 * last code point starts, then measures it the same way.
 */
#include "tavrix/common/unicode.hpp"

#include "tavrix/common/utf8.hpp"

namespace tavrix::unicode {

bool is_white_space(char32_t cp) noexcept {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// Length of the white-space code point starting at `pos`, or 0.
std::size_t space_at(std::string_view text, std::size_t pos) noexcept {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  std::size_t next = pos;
  const char32_t cp = utf8::decode_one(text, next);
  return is_white_space(cp) ? next - pos : 0;
}

// Start of the code point that ends at `end` (exclusive).
std::size_t code_point_start(std::string_view text, std::size_t end) noexcept {
  // Needs end > 0. At most three continuation bytes are stepped over, as a UTF-8 sequence has no
  // more than four bytes: for U+3000 (E3 80 80) ending at 3, i goes 2, 1, 0.
  std::size_t i = end - 1;
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; ++k) --i;
  return i;
}

}  // namespace

std::string_view trim_start_white_space(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t n = space_at(text, pos);
    if (n == 0) break;
    pos += n;
  }
  return text.substr(pos);
}

std::string_view trim_end_white_space(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = code_point_start(text, end);
    // A length of 0 also stops the loop, since end - start is at least 1.
    if (space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  return trim_end_white_space(trim_start_white_space(text));
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  // Start of the word being read; npos while between words.
  std::size_t word = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t n = space_at(text, pos);
    if (n != 0) {
      if (word != std::string_view::npos) words.push_back(text.substr(word, pos - word));
      word = std::string_view::npos;
      pos += n;
    } else {
      if (word == std::string_view::npos) word = pos;
      std::size_t next = pos;
      utf8::decode_one(text, next);
      pos = next;
    }
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (word != std::string_view::npos) words.push_back(text.substr(word));
  return words;
}

}  // namespace tavrix::unicode
