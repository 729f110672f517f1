#pragma once
// Lines out of a byte stream, with a maximum length.
//
// Lines end at a line feed only; one carriage return before it is removed.
// A line of exactly the maximum (counted without the line feed and a removed
// carriage return) is delivered; a longer one is reported once, as soon as it
// is known to be too long, and the rest of it is skipped up to its line feed,
// storing nothing. A last line without a line feed is delivered at end of
// file. Lines are raw bytes (no UTF-8 check).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrix/common/result.hpp"
#include "tavrix/process/async.hpp"
#include "tavrix/process/pipe.hpp"

namespace tavrix::process {

enum class LineError { too_long, failed };
std::string_view to_text(LineError e) noexcept;

// The framing alone, without I/O.
class LineFramer {
 public:
  // A whole line, or the report of one that went over the limit.
  struct Event {
    bool too_long = false;
    std::string line;  // empty when too_long
  };

  explicit LineFramer(std::size_t max_line_bytes);

  // Consumes bytes from the front of `input` until one line or one too-long
  // report is complete, and gives it; gives nullopt with `input` used up when
  // more bytes are needed.
  std::optional<Event> feed(std::string_view& input);
  // End of input: the unterminated last line, if any byte of one arrived.
  std::optional<Event> finish();

  // Room held for the line being read; it never grows past the limit
  // (short lines aside, which live inside the string itself).
  std::size_t buffer_capacity() const noexcept { return line_.capacity(); }

 private:
  void append(std::string_view bytes);
  void reset();

  std::size_t max_;
  std::string line_;
  bool discard_ = false;
  bool pending_cr_ = false;
  bool seen_data_ = false;
};

class LineReader {
 public:
  LineReader(PipeReader pipe, std::size_t max_line_bytes);

  // The next line; nullopt at end of file (and on every call after it).
  // `failed` is a read error. Cancellable (with_timeout) like
  // PipeReader::read_some; a cancelled or failed call loses no byte, so
  // calling again reads on. Do not move the reader while a call is pending.
  Task<Result<std::optional<std::string>, LineError>> next();

 private:
  PipeReader pipe_;
  LineFramer framer_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool done_ = false;
};

}  // namespace tavrix::process
