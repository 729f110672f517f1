/*
 * Serves JSON requests that arrive one per line and writes one response line for each request.
 * serve_stdio runs the loop: LineReader cuts the byte source into lines of bounded length,
 * parse_message sorts each text, and dispatch_request picks the answer by method name. The next
 * line is read only after the current response has been written, so responses keep the order of
 * the requests.
 */
#include "tavrix/shim/server.hpp"

#include <algorithm>
#include <cstring>

#include "tavrix/common/utf8.hpp"

namespace tavrix::shim {

// The buffer holds at least one byte, because a read into an empty span would return 0 and fill()
// would take that for end of input.
LineReader::LineReader(ByteSource& src, std::size_t max_line, std::size_t buffer_size)
    : src_(src), max_line_(max_line), buf_(std::max<std::size_t>(buffer_size, 1), '\0') {}

// Overwrites the whole buffer, so call it only once pos_ has reached len_. A false value means end
// of input.
Result<bool, IoError> LineReader::fill() {
  auto n = src_.read(std::span<char>(buf_.data(), buf_.size()));
  if (!n) return err(n.error());
  pos_ = 0;
  len_ = *n;
  return len_ != 0;
}

Result<LineReader::Status, IoError> LineReader::next(std::string& line) {
  line.clear();
  const std::size_t take_max = max_line_ + 1;  // the line feed may be the extra byte
  bool at_end = false;
  for (;;) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return err(more.error());
      if (!*more) {
        at_end = true;
        break;
      }
    }
    std::size_t room = take_max - line.size();
    std::size_t avail = std::min(len_ - pos_, room);
    const char* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', avail);
    std::size_t n = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
    line.append(start, n);
    pos_ += n;
    if (lf || line.size() == take_max) break;
  }
  if (line.empty() && at_end) return Status::end;
  // With max_line_ 4, "abcd\n" and a final "abcd" are lines, but "abcde" is too long. The line
  // feed stays in the line.
  if ((!line.empty() && line.back() == '\n') || line.size() <= max_line_) return Status::line;

  // Too long: throw away everything up to and including the next line feed.
  line.clear();
  for (;;) {
    if (pos_ == len_) {
      auto more = fill();
      if (!more) return err(more.error());
      if (!*more) return Status::too_long;
    }
    const char* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', len_ - pos_);
    if (lf) {
      pos_ += static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
      // Bytes after the line feed stay buffered for the next call.
      return Status::too_long;
    }
    pos_ = len_;
  }
}

Task<std::string> dispatch_request(HostClient& client, const Request& req) {
  if (req.method == "ping") co_return success_response(req.id, json::Object{});
  if (req.method == "initialize") co_return success_response(req.id, initialize_result(req.params));
  if (req.method == "tools/list") co_return co_await answer_tools_list(client, req.id);
  if (req.method == "tools/call") co_return co_await answer_tools_call(client, req.id, req.params);
  co_return method_not_found(req.id, req.method);
}

Task<int> serve_stdio(HostClient& client, ByteSource& in, ByteSink& out, std::size_t max_line) {
  LineReader reader(in, max_line);
  std::string line;
  std::string text;
  for (;;) {
    auto status = reader.next(line);
    if (!status) co_return 1;
    std::string response;
    // Only end of input gives 0; a failed read or write gives 1.
    if (*status == LineReader::Status::end) co_return 0;
    if (*status == LineReader::Status::too_long) {
      response = request_too_large_response();
    } else {
      text.clear();
      utf8::append_lossy(text, line);
      IncomingMessage msg = parse_message(text);
      if (auto* invalid = std::get_if<Invalid>(&msg)) {
        response = std::move(invalid->response);
      } else if (auto* req = std::get_if<Request>(&msg)) {
        response = co_await dispatch_request(client, *req);
      } else {
        continue;  // notifications are never answered
      }
    }
    response.push_back('\n');
    if (!out.write_all(response)) co_return 1;
  }
}

}  // namespace tavrix::shim
