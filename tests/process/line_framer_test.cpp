/*
 * Splits short byte strings with LineFramer and compares the resulting events with expected lists,
 * repeating each table case with several piece sizes so that no result may depend on where a read
 * ended. One helper drains each piece through feed and then calls finish once. Two further tests
 * call feed directly, on a line far over the limit and on lines that fill it exactly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrix/process/line_reader.hpp"

namespace {

using tavrix::process::LineFramer;

constexpr const char* kTooLong = "<too long>";

// Feeds `input` in pieces of `chunk` bytes (0: all at once) and lists what
// comes out, a too-long report written as kTooLong.
std::vector<std::string> frame(std::size_t max, std::string_view input, std::size_t chunk) {
  LineFramer framer(max);
  std::vector<std::string> out;
  auto note = [&](LineFramer::Event&& ev) {
    out.push_back(ev.too_long ? std::string(kTooLong) : std::move(ev.line));
  };
  if (chunk == 0) chunk = input.size() + 1;
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    std::string_view piece = input.substr(at, chunk);
    // feed takes the view by reference, moves it past what it used and returns at most one event,
    // so a piece such as "\n\n" needs two calls.
    while (!piece.empty()) {
      auto ev = framer.feed(piece);
      if (ev) note(std::move(*ev));
    }
  }
  // Must come after all input: it delivers a last line that had no newline, and nothing when the
  // input ended with one.
  if (auto ev = framer.finish()) note(std::move(*ev));
  return out;
}

struct Case {
  const char* name;
  std::size_t max;
  std::string input;
  std::vector<std::string> lines;
};

// The limit counts a line without its ending. With max 4 and pieces of 5, "abcd\r" arrives before
// the next byte shows whether the CR belongs to the ending: "\n" gives "abcd", "X" makes the line
// too long. The NUL case passes explicit lengths because a plain literal would stop at the NUL.
const Case kCases[] = {
    {"crlf_and_lf", 100, "a\r\nb\n", {"a", "b"}},
    {"only_one_cr_removed", 100, "a\r\r\n", {"a\r"}},
    {"empty_lines", 100, "\n\n", {"", ""}},
    {"last_line_without_newline", 100, "x\nlast", {"x", "last"}},
    {"nothing_after_final_newline", 100, "x\n", {"x"}},
    {"empty_input", 100, "", {}},
    {"cr_at_end_of_input", 100, "a\r", {"a"}},
    {"cr_inside_line_kept", 100, "a\rb\n", {"a\rb"}},
    {"nul_bytes_kept", 100, std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
    {"exactly_max", 4, "abcd\n", {"abcd"}},
    {"one_over_max_then_next", 4, "abcde\nnext\n", {kTooLong, "next"}},
    {"max_plus_crlf", 4, "abcd\r\n", {"abcd"}},
    {"max_plus_cr_then_more", 4, "abcd\rX\n", {kTooLong}},
    {"max_plus_cr_cr", 4, "abcd\r\r\n", {kTooLong}},
    {"under_max_with_crlf", 4, "abc\r\n", {"abc"}},
    {"max_plus_cr_at_end", 4, "abcd\r", {"abcd"}},
    {"long_line_reported_once", 4, "abcdefghijklmnop\nok\n", {kTooLong, "ok"}},
    {"long_unterminated_line", 4, "abcdefghij", {kTooLong}},
    {"two_long_lines", 2, "abc\ndef\n\n", {kTooLong, kTooLong, ""}},
    {"zero_max_empty_line", 0, "\n\r\n", {"", ""}},
    {"zero_max_any_byte_too_long", 0, "a\n\n", {kTooLong, ""}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LineFramerCase : public ::testing::TestWithParam<Case> {};

TEST_P(LineFramerCase, SameLinesWhateverTheReadSizes) {
  const Case& c = GetParam();
  for (std::size_t chunk : {0u, 1u, 2u, 3u, 5u}) {
    EXPECT_EQ(frame(c.max, c.input, chunk), c.lines) << "pieces of " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(Framing, LineFramerCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LineFramer, LongLineStoresNothingWhileSkipping) {
  // Megabytes of one line with a small limit: reported once, then skipped.
  LineFramer framer(16);
  const std::string chunk(1 << 16, 'z');
  int reports = 0;
  for (int i = 0; i < 64; ++i) {
    std::string_view in = chunk;
    while (!in.empty())
      if (framer.feed(in)) ++reports;
  }
  // The leading newline ends the skipped line without a second report, so "after" is the only
  // event.
  std::string_view tail = "\nafter\n";
  std::vector<std::string> lines;
  while (!tail.empty())
    if (auto ev = framer.feed(tail)) lines.push_back(ev->too_long ? kTooLong : ev->line);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(lines, std::vector<std::string>{"after"});
}

}  // namespace

namespace {

TEST(LineFramer, BufferNeverGrowsPastTheLimit) {
  for (std::size_t max : {100000u, 65536u, 4097u}) {
    LineFramer framer(max);
    const std::string chunk(1000, 'q');
    std::size_t fed = 0;
    // Stops while the line still fits: for 4097, four chunks make 4000 bytes and the last piece
    // adds 97 and the newline; for 100000, only the newline is left.
    while (fed + chunk.size() <= max) {
      std::string_view in = chunk;
      EXPECT_FALSE(framer.feed(in).has_value());
      fed += chunk.size();
      EXPECT_LE(framer.buffer_capacity(), max);
    }
    const std::string last = std::string(max - fed, 'q') + "\n";
    std::string_view rest = last;
    auto ev = framer.feed(rest);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->line.size(), max);
    EXPECT_FALSE(ev->too_long);
  }
}

}  // namespace
