#pragma once
// The MCP message loop over the standard streams: one line in, at most one
// response line out, strictly in order.

#include <cstddef>
#include <string>

#include "tavrix/shim/host_client.hpp"
#include "tavrix/shim/platform.hpp"
#include "tavrix/shim/protocol.hpp"

namespace tavrix::shim {

// Splits a byte stream into lines of at most `max_line` bytes before the line
// feed; longer lines are read to their end and reported as too long.
class LineReader {
 public:
  enum class Status { line, end, too_long };
  explicit LineReader(ByteSource& src, std::size_t max_line = kMaxLineBytes,
                      std::size_t buffer_size = 8192);
  // `line` gets the bytes read, line feed included when there was one.
  Result<Status, IoError> next(std::string& line);

 private:
  Result<bool, IoError> fill();  // false at end of input

  ByteSource& src_;
  std::size_t max_line_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// The response text of one request.
Task<std::string> dispatch_request(HostClient& client, const Request& req);

// The loop; 0 at end of input, 1 after an input or output failure.
Task<int> serve_stdio(HostClient& client, ByteSource& in, ByteSink& out,
                      std::size_t max_line = kMaxLineBytes);

}  // namespace tavrix::shim
