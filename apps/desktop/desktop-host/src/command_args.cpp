/*
 * Checks a message and its editor context before they go to a session, and builds the small JSON
 * answers that carry a turn or session id.
 */
#include "tavrix/host/command_args.hpp"

#include "tavrix/common/unicode.hpp"
#include "tavrix/common/utf8.hpp"

namespace tavrix::host {

bool over_char_limit(std::string_view text) noexcept {
  // A scalar value takes one to four bytes: most texts are decided by their
  // length alone.
  if (text.size() <= kMaxMessageChars) return false;
  // Even if every character took four bytes, a text this long would hold too many, so only lengths
  // in between need counting.
  if (text.size() > 4 * kMaxMessageChars) return true;
  return utf8::count_code_points(text) > kMaxMessageChars;
}

Result<void, HostError> check_send_args(std::string_view text, std::string_view context) {
  if (unicode::trim_white_space(text).empty()) return err(HostError(host_error::EmptyMessage{}));
  if (over_char_limit(text)) return err(HostError(host_error::MessageTooLong{}));
  if (over_char_limit(context)) return err(HostError(host_error::ContextTooLong{}));
  return {};
}

std::string turn_answer(const Uuid& turn_id) { return R"({"turnId":")" + turn_id.to_string() + "\"}"; }

std::string session_answer(const Uuid& session_id) { return R"({"sessionId":")" + session_id.to_string() + "\"}"; }

}  // namespace tavrix::host
