/*
 * Cuts a byte stream arriving in pieces of any size into lines, keeping the partial line between
 * calls. feed() takes bytes off the front of the caller's view and stops at the first event, so
 * the caller repeats it until the view is empty; finish() then gives up a last line that had no
 * line feed. An over-long line yields one event, and its remaining bytes are dropped up to the
 * line feed.
 */
#include <algorithm>

#include "tavrix/process/line_reader.hpp"

namespace tavrix::process {

std::string_view to_text(LineError e) noexcept {
  switch (e) {
    case LineError::too_long: return "line too long";
    case LineError::failed: return "reading the lines failed";
  }
  return "reading the lines failed";
}

LineFramer::LineFramer(std::size_t max_line_bytes) : max_(max_line_bytes) {}

void LineFramer::append(std::string_view bytes) {
  const std::size_t need = line_.size() + bytes.size();  // never above max_
  if (need > line_.capacity()) {
    // Double, but never past the limit: a fresh string reserves exactly.
    std::string bigger;
    // With max_ 100, capacity 30 and need 40 this asks for 60; later, with capacity 60 and need
    // 70, it asks for 100, not 120.
    bigger.reserve(std::min(max_, std::max(need, 2 * line_.capacity())));
    bigger.append(line_);
    line_.swap(bigger);
  }
  line_.append(bytes);
}

void LineFramer::reset() {
  line_.clear();
  discard_ = false;
  pending_cr_ = false;
  seen_data_ = false;
}

std::optional<LineFramer::Event> LineFramer::feed(std::string_view& input) {
  while (!input.empty()) {
    const std::size_t nl = input.find('\n');
    const bool at_newline = nl != std::string_view::npos;
    const std::string_view seg = input.substr(0, at_newline ? nl : input.size());
    bool became_too_long = false;
    if (!seg.empty()) seen_data_ = true;
    if (!discard_) {
      if (!pending_cr_) {
        const std::size_t room = max_ - line_.size();
        if (seg.size() <= room) {
          append(seg);
        } else if (seg.size() == room + 1 && seg.back() == '\r') {
          // Only a carriage return is over the limit: it may be the one that
          // goes before the line feed, which does not count.
          append(seg.substr(0, room));
          // With max_ 4, "abcd\r" stores "abcd" and only notes the carriage return. A line feed
          // next completes the line; any other byte makes it too long.
          pending_cr_ = true;
        } else {
          became_too_long = true;
        }
      } else if (!seg.empty()) {
        became_too_long = true;
      }
      if (became_too_long) {
        discard_ = true;
        pending_cr_ = false;
        line_.clear();
        line_.shrink_to_fit();
      }
    }
    if (!at_newline) {
      input = {};
      if (became_too_long) return Event{true, {}};
      return std::nullopt;
    }
    input.remove_prefix(nl + 1);
    const bool skipped = discard_;
    if (!skipped) {
      // A held-back carriage return was never stored, so a '\r' at the end of line_ is then
      // content: with max_ 4, "abc\r\r\n" gives "abc\r".
      if (!pending_cr_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
      std::string out = std::move(line_);
      reset();
      return Event{false, std::move(out)};
    }
    reset();
    if (became_too_long) return Event{true, {}};
    // Reported when it went over the limit; nothing more to say.
  }
  return std::nullopt;
}

std::optional<LineFramer::Event> LineFramer::finish() {
  // Input that ends in a line feed gives no extra empty line, while a lone "\r" at the end does
  // give an empty one.
  if (!seen_data_ || discard_) {
    reset();
    return std::nullopt;
  }
  if (!pending_cr_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
  std::string out = std::move(line_);
  reset();
  return Event{false, std::move(out)};
}

}  // namespace tavrix::process
