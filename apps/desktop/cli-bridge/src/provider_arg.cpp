/*
 * Maps a provider's wire name to its enum value by exact comparison, and turns any other text into
 * an "invalid_arguments" failure that quotes it. The quoting makes control and invisible
 * characters readable, so the message shows what was received.
 */
#include "tavrix/bridge/provider_arg.hpp"

#include <cstdio>

#include "tavrix/common/utf8.hpp"

namespace tavrix::bridge {

std::optional<Provider> parse_provider(std::string_view text) noexcept {
  if (text == wire_name(Provider::Claude)) return Provider::Claude;
  if (text == wire_name(Provider::Codex)) return Provider::Codex;
  return std::nullopt;
}

Result<Provider, CommandFailure> parse_provider_arg(std::string_view text) {
  if (auto p = parse_provider(text)) return *p;
  return err(CommandFailure{"invalid_arguments", "unknown provider " + quoted_literal(text)});
}

namespace {

// Characters shown as \u{...}: controls, and the invisible format and
// separator characters that would hide or reorder text.
bool unprintable(char32_t c) noexcept {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0xad || c == 0x61c || c == 0x180e) return true;
  if (c >= 0x200b && c <= 0x200f) return true;
  if (c >= 0x2028 && c <= 0x202e) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c == 0xfeff || (c >= 0xfff9 && c <= 0xfffb)) return true;
  if (c >= 0xe0000 && c <= 0xe007f) return true;
  return false;
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = utf8::decode_one(text, pos);
    switch (c) {
      // continue goes on with the while loop, so a character escaped here skips the unprintable()
      // step.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (unprintable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      utf8::append_code_point(out, c);
    }
  }
  out += '"';
  return out;
}

}  // namespace tavrix::bridge
