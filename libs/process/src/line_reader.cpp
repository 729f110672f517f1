/*
 * Supplies a pipe's lines one per call: next() feeds the framer what is left in buf_ and reads
 * again only when that gives no event. The bytes from pos_ to end_ are read but not yet framed, so
 * one read can serve several calls. The end of input is a success holding nullopt.
 */
#include "tavrix/process/line_reader.hpp"

#include <span>

namespace tavrix::process {

namespace {
constexpr std::size_t kReadChunk = 8192;

Result<std::optional<std::string>, LineError> from_event(LineFramer::Event&& ev) {
  if (ev.too_long) return err(LineError::too_long);
  return std::optional<std::string>(std::move(ev.line));
}
}  // namespace

LineReader::LineReader(PipeReader pipe, std::size_t max_line_bytes)
    : pipe_(std::move(pipe)), framer_(max_line_bytes), buf_(kReadChunk) {}

Task<Result<std::optional<std::string>, LineError>> LineReader::next() {
  for (;;) {
    if (done_) co_return std::optional<std::string>{};
    if (pos_ < end_) {
      std::string_view in(buf_.data() + pos_, end_ - pos_);
      auto ev = framer_.feed(in);
      // feed() shortens `in` from the front: with end_ 10 and 4 bytes left, pos_ becomes 6.
      pos_ = end_ - in.size();
      if (ev) co_return from_event(std::move(*ev));
      continue;
    }
    auto r = co_await pipe_.read_some(std::span<char>(buf_));
    // A failed read consumed nothing: a later call simply reads on.
    if (!r) co_return err(LineError::failed);
    if (*r == 0) {
      // Set before finish(), so the call after a last unterminated line returns nullopt without
      // another read.
      done_ = true;
      if (auto ev = framer_.finish()) co_return from_event(std::move(*ev));
      co_return std::optional<std::string>{};
    }
    pos_ = 0;
    end_ = *r;
  }
}

}  // namespace tavrix::process
