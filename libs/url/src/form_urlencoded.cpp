/*
 * Splits the input at "&", splits each piece at its first "=", and decodes both halves into owned
 * strings. Splitting comes before decoding, so an escaped "%26" or "%3D" ends up as data and not
 * as a separator.
 */
#include "tavrix/url/form_urlencoded.hpp"

#include "percent.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::url {
namespace {

// "+" is a space, then percent escapes are decoded (so "%2B" stays "+") and
// the bytes are read as UTF-8.
std::string decode(std::string_view part) {
  std::string bytes;
  bytes.reserve(part.size());
  const std::size_t n = part.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = part[i];
    if (c == '+') {
      bytes.push_back(' ');
      continue;
    }
    // An escape needs two hex digits inside the part; in "%4" or "%zz" the "%" is copied as it
    // stands. "%41" gives 4 * 16 + 1 = 65, "A".
    if (c == '%' && i + 2 < n) {
      const int hi = detail::hex_value(static_cast<unsigned char>(part[i + 1]));
      const int lo = detail::hex_value(static_cast<unsigned char>(part[i + 2]));
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c);
  }
  if (utf8::is_valid(bytes)) return bytes;
  return utf8::to_lossy(bytes);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!input.empty()) {
    const std::size_t amp = input.find('&');
    const std::string_view sequence = input.substr(0, amp);
    input = amp == std::string_view::npos ? std::string_view{} : input.substr(amp + 1);
    if (!sequence.empty()) {
      // Without "=" the whole sequence is the name and the value is empty; "a=b=c" gives "a" and
      // "b=c".
      const std::size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view{} : sequence.substr(eq + 1);
      pairs.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
  }
  return pairs;
}

}  // namespace tavrix::url
