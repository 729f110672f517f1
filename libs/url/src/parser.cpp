// The basic URL parser (no state override: this kit has no setters). It
// writes the serialisation straight into the URL's one string while it walks
// the input, so the common path allocates that string once.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "host.hpp"
#include "parse_modes.hpp"
#include "percent.hpp"
#include "tavrix/common/utf8.hpp"
#include "tavrix/url/url.hpp"

namespace tavrix::url {

// Turns an input string, alone or against a base URL, into one normalised string plus offsets that
// mark its parts. parse() creates the result and a Parser that writes into it; run() cleans the
// input, tries fast_path(), and otherwise loops over states that read at p_, append to the output
// and pick the next state. default_port_ and file_ are set along with the scheme, which must
// therefore be settled before authority, port or path code runs. Parts are appended in their final
// order, then finish() fills in the offsets of absent ones.
std::string_view to_text(ParseError) noexcept { return "invalid URL"; }

namespace detail {
namespace {

// Lies outside the 0 to 255 range of a byte, so a NUL byte in the input is not mistaken for the
// end.
constexpr int kEof = -1;

// Inputs beyond 16 MiB are refused: offsets are 32-bit and no real URL is close.
constexpr std::size_t kMaxInput = std::size_t{1} << 24;

bool is_c0_or_space(unsigned char c) noexcept { return c <= 0x20; }
bool is_tab_or_newline(unsigned char c) noexcept { return c == '\t' || c == '\n' || c == '\r'; }

// Accepts "C:" and "C|"; end_segment() rewrites the second form to the first, which is why paths
// already written can be tested with the stricter check below.
bool is_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) noexcept {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// The letter pair must be all that is left or be followed by a delimiter: "C:/x" and "C|?q" match,
// "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) noexcept {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// OR-ing 0x20 folds 'E' (0x45) to 'e' (0x65), so "%2E" counts as a dot as well as "%2e".
bool is_single_dot(std::string_view s) noexcept {
  if (s.size() == 1) return s[0] == '.';
  return s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e';
}

bool is_double_dot(std::string_view s) noexcept {
  if (s.size() < 2 || s.size() > 6) return false;
  std::size_t i = 0;
  // Consumes one dot in either spelling. Two calls plus the final length test accept "..", ".%2e",
  // "%2e." and "%2e%2e", and reject "..." and "..a".
  auto dot = [&] {
    if (i < s.size() && s[i] == '.') {
      i += 1;
      return true;
    }
    if (i + 3 <= s.size() && s[i] == '%' && s[i + 1] == '2' && (s[i + 2] | 0x20) == 'e') {
      i += 3;
      return true;
    }
    return false;
  };
  return dot() && dot() && i == s.size();
}

// Special schemes and their default ports (-1: none).
int special_scheme_port(std::string_view scheme, bool& special) noexcept {
  // Assumed until the switch falls through. A result of -1 alone does not mean non-special,
  // because "file" gives it too. The comparison is case-sensitive, so callers pass a lower-cased
  // scheme.
  special = true;
  switch (scheme.size()) {
    case 2:
      if (scheme == "ws") return 80;
      break;
    case 3:
      if (scheme == "wss") return 443;
      if (scheme == "ftp") return 21;
      break;
    case 4:
      if (scheme == "http") return 80;
      if (scheme == "file") return -1;
      break;
    case 5:
      if (scheme == "https") return 443;
      break;
    default:
      break;
  }
  special = false;
  return -1;
}

}  // namespace

// One object handles one parse, since run() does not reset p_ or state_. The input and base are
// borrowed and must outlive run(). `url` must arrive freshly constructed: the code appends to its
// string and leaves some fields of absent parts untouched.
class Parser {
 public:
  // Parses into `url`, which the caller owns (so the result is built where it
  // is returned, not moved there); false on failure.
  Parser(std::string_view input, const Url* base, Url& url, bool fast = true)
      : in_(input), base_(base), u_(url), fast_(fast) {}

  bool run();

  static Result<Url, ParseError> parse(std::string_view input, const Url* base, bool fast);

 private:
  enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_relative_or_authority,
    path_or_authority,
    relative,
    relative_slash,
    special_authority_slashes,
    special_authority_ignore_slashes,
    authority,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
    done,
  };

  // Reading past the end gives kEof, so lookahead such as at(p_ + 1) and handlers that leave p_
  // one past the end need no bounds check.
  int at(std::size_t i) const noexcept {
    return i < in_.size() ? static_cast<unsigned char>(in_[i]) : kEof;
  }
  bool is_slash(int c) const noexcept { return c == '/' || (u_.special_ && c == '\\'); }

  // Expects the output to hold exactly the scheme. For "http", scheme_end_ becomes 4 and the
  // username and host offsets become 5, an empty range after the colon that stays in place when no
  // host follows.
  void set_scheme_end() {
    u_.scheme_end_ = static_cast<std::uint32_t>(out().size());
    out().push_back(':');
    const auto end = u_.scheme_end_ + 1;
    u_.username_end_ = u_.host_begin_ = u_.host_end_ = end;
  }
  void copy_base_scheme() {
    out().append(base_->href_, 0, base_->scheme_end_);
    u_.special_ = base_->special_;
    default_port_ = base_->special_ ? special_scheme_port(base_->scheme(), u_.special_) : -1;
    file_ = base_->scheme() == "file";
    set_scheme_end();
  }
  // Copies everything from "//" through the port in one piece, then moves the base's offsets by
  // the shift in position. The output must end just after the scheme's colon.
  void copy_base_authority() {
    if (!base_->has_host_) return;
    const std::size_t from = base_->scheme_end_ + 1;
    const std::size_t delta = out().size() - from;
    out().append(base_->href_, from, base_->path_begin_ - from);
    u_.username_end_ = static_cast<std::uint32_t>(base_->username_end_ + delta);
    u_.host_begin_ = static_cast<std::uint32_t>(base_->host_begin_ + delta);
    u_.host_end_ = static_cast<std::uint32_t>(base_->host_end_ + delta);
    u_.has_host_ = true;
    u_.has_port_ = base_->has_port_;
    u_.port_ = base_->port_;
  }
  void copy_base_path() { out().append(base_->pathname()); }
  // Needs no test for a fragment: a finished URL without one has fragment_begin_ at the end of its
  // string, so the two offsets enclose the query and its "?" in both cases.
  void copy_base_query() {
    if (!base_->has_query_) return;
    u_.query_begin_ = static_cast<std::uint32_t>(out().size());
    u_.has_query_ = true;
    out().append(base_->href_, base_->query_begin_, base_->fragment_begin_ - base_->query_begin_);
  }
  void empty_host() {
    out().append("//");
    u_.username_end_ = u_.host_begin_ = u_.host_end_ = static_cast<std::uint32_t>(out().size());
    u_.has_host_ = true;
  }
  // shorten_path() and finish() measure from this mark, so it has to be set after the authority is
  // written and before the path's first slash.
  void start_path() { u_.path_begin_ = static_cast<std::uint32_t>(out().size()); }
  // A segment is written with its leading slash first; end_segment() relies on that slash sitting
  // at segment_begin_ - 1.
  void new_segment() {
    out().push_back('/');
    segment_begin_ = out().size();
  }
  bool path_empty() const noexcept { return u_.href_.size() == u_.path_begin_; }
  void shorten_path();
  void end_segment(int c);
  void begin_query() {
    u_.query_begin_ = static_cast<std::uint32_t>(out().size());
    u_.has_query_ = true;
    out().push_back('?');
  }
  void begin_fragment() {
    u_.fragment_begin_ = static_cast<std::uint32_t>(out().size());
    u_.has_fragment_ = true;
    out().push_back('#');
  }

  bool fast_path();
  bool authority();
  bool port(std::size_t end);
  void path();
  void opaque_path();
  void query();
  void fragment();
  void finish();

  std::string& out() noexcept { return u_.href_; }

  std::string_view in_;
  const Url* base_;
  Url& u_;
  std::size_t p_ = 0;
  std::size_t segment_begin_ = 0;
  // No parsed port equals -1, so a scheme without a default port keeps whatever port is given.
  int default_port_ = -1;
  bool file_ = false;
  bool fast_ = true;
  State state_ = State::scheme_start;
};

// Per byte in the authority: what the authority scan must note.
enum : std::uint8_t { kPlain = 0, kStop = 1, kAt = 2, kColon = 3, kBracket = 4 };
// A backslash ends the authority for special schemes only, hence the two tables; for other schemes
// it is scanned as ordinary authority text.
constexpr std::array<std::uint8_t, 256> make_authority_table(bool special) {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) t[c] = kStop;
    else if (c == '@') t[c] = kAt;
    else if (c == ':') t[c] = kColon;
    else if (c == '[' || c == ']') t[c] = kBracket;
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kAuthoritySpecial = make_authority_table(true);
constexpr std::array<std::uint8_t, 256> kAuthorityOther = make_authority_table(false);

void Parser::shorten_path() {
  std::string& o = out();
  const std::string_view path(o.data() + u_.path_begin_, o.size() - u_.path_begin_);
  if (path.empty()) return;
  // A lone drive letter stays, so ".." cannot climb above it: "/C:" is kept, while "/C:/a" is cut
  // to "/C:".
  if (file_ && path.size() == 3 && is_normalized_windows_drive_letter(path.substr(1))) return;
  // Removes the last segment with its slash: "/a/b" becomes "/a", and "/a" becomes empty. A
  // non-empty path here begins with a slash, so rfind() finds one.
  o.resize(u_.path_begin_ + path.rfind('/'));
}

// The path state's handling of a finished segment (the buffer is the tail of
// the output after segment_begin_); `c` is the code point that ended it.
void Parser::end_segment(int c) {
  std::string& o = out();
  const std::string_view seg(o.data() + segment_begin_, o.size() - segment_begin_);
  // Most segments are neither dots nor a drive letter.
  if (!file_ && (seg.empty() || (seg[0] != '.' && seg[0] != '%'))) return;
  // path() writes another slash through new_segment() only if a slash ended this segment.
  // Otherwise the dot cases must leave the path's trailing slash themselves.
  const bool slash = is_slash(c);
  if (is_double_dot(seg)) {
    // "/a/b/.." is cut to "/a/b", and shorten_path() leaves "/a". If the path ends here, the slash
    // added below gives "/a/".
    o.resize(segment_begin_ - 1);
    shorten_path();
    if (!slash) o.push_back('/');
  } else if (is_single_dot(seg)) {
    // "/a/." at the end of the path becomes "/a/". If a slash follows, the one before the dot goes
    // too, or new_segment() would leave two.
    o.resize(slash ? segment_begin_ - 1 : segment_begin_);
  } else if (file_ && segment_begin_ - 1 == u_.path_begin_ && is_windows_drive_letter(seg)) {
    // Only the first segment of a file path can be a drive. "/C|" becomes "/C:" before later
    // segments are read, so shorten_path() recognises it when a ".." comes.
    o[segment_begin_ + 1] = ':';
  }
}

// Per byte in the path state: 0 copy, 1 percent-encode, 2 ends the segment.
constexpr std::array<std::uint8_t, 256> make_path_table(bool special) {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    // Delimiters are tested before the encode set, so a byte in both ends the segment instead of
    // being encoded.
    if (c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
      t[c] = 2;
    } else if (kEncodeTable[c] & kPath) {
      t[c] = 1;
    }
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kPathSpecial = make_path_table(true);
constexpr std::array<std::uint8_t, 256> kPathOther = make_path_table(false);

// Expects start_path() and new_segment() to have run, with p_ at the rest of the current segment.
// Plain bytes gather in a run that is appended at once, flushed before an encoded byte and at the
// segment's end.
void Parser::path() {
  std::string& o = out();
  const auto& table = u_.special_ ? kPathSpecial : kPathOther;
  const char* data = in_.data();
  const std::size_t n = in_.size();
  std::size_t p = p_;
  for (;;) {
    std::size_t run = p;
    while (p < n) {
      const auto c = static_cast<unsigned char>(data[p]);
      const std::uint8_t kind = table[c];
      if (kind == 0) {
        ++p;
        continue;
      }
      if (kind == 2) break;
      o.append(data + run, p - run);
      append_percent_byte(o, c);
      run = ++p;
    }
    o.append(data + run, p - run);
    const int c = p < n ? static_cast<unsigned char>(data[p]) : kEof;
    // Also runs at the end of the input, so a trailing ".." is resolved. It must come before
    // new_segment(), which moves segment_begin_.
    end_segment(c);
    if (c == kEof) {
      p_ = p;
      state_ = State::done;
      return;
    }
    ++p;
    if (c == '?' || c == '#') {
      p_ = p;
      state_ = c == '?' ? State::query : State::fragment;
      return;
    }
    new_segment();
  }
}

void Parser::opaque_path() {
  std::string& o = out();
  const std::size_t n = in_.size();
  std::size_t run = p_;
  while (p_ < n) {
    const auto c = static_cast<unsigned char>(in_[p_]);
    if (c == '?' || c == '#') break;
    if (c == ' ') {
      // A space is encoded only directly before "?" or "#": in "a b ?q" the first one stays and
      // the second becomes "%20". Spaces at the end of the input were trimmed in run().
      const int next = at(p_ + 1);
      if (next == '?' || next == '#') {
        o.append(in_.data() + run, p_ - run);
        o.append("%20");
        run = p_ + 1;
      }
    } else if (in_set(c, kC0Control)) {
      o.append(in_.data() + run, p_ - run);
      append_percent_byte(o, c);
      run = p_ + 1;
    }
    ++p_;
  }
  o.append(in_.data() + run, p_ - run);
  const int c = at(p_);
  ++p_;
  state_ = c == '?' ? State::query : c == '#' ? State::fragment : State::done;
}

void Parser::query() {
  begin_query();
  // Without a "#", find() returns npos and the query runs to the end of the input. p_ then lands
  // one past the end, but State::done does not use it as a position to copy from.
  const std::size_t end = std::min(in_.find('#', p_), in_.size());
  append_encoded(out(), in_.substr(p_, end - p_), u_.special_ ? kSpecialQuery : kQuery);
  p_ = end + 1;
  state_ = end < in_.size() ? State::fragment : State::done;
}

void Parser::fragment() {
  begin_fragment();
  append_encoded(out(), in_.substr(p_), kFragment);
  p_ = in_.size();
  state_ = State::done;
}

// The authority, host and port states together: the authority ends at the
// first delimiter, userinfo at its last "@".
bool Parser::authority() {
  std::string& o = out();
  o.append("//");
  const std::size_t auth_begin = o.size();
  // One pass finds the end of the authority, its last "@", and the first ":"
  // after that "@" (which ends the host unless brackets are involved).
  const char* data = in_.data();
  const std::size_t n = in_.size();
  const auto& table = u_.special_ ? kAuthoritySpecial : kAuthorityOther;
  std::size_t end = p_;
  std::size_t last_at = std::string_view::npos;
  std::size_t colon_after_at = std::string_view::npos;
  bool bracket = false;
  for (; end < n; ++end) {
    const std::uint8_t kind = table[static_cast<unsigned char>(data[end])];
    if (kind == 0) continue;
    if (kind == kStop) break;
    if (kind == kAt) {
      last_at = end;
      // What was noted before this "@" belonged to the userinfo. In "u:p@h:80" the first colon is
      // forgotten and the one after "h" is kept; a bracket in a password likewise does not trigger
      // the bracket scan.
      colon_after_at = std::string_view::npos;
      bracket = false;
    } else if (kind == kColon) {
      if (colon_after_at == std::string_view::npos) colon_after_at = end;
    } else {
      bracket = true;
    }
  }
  u_.username_end_ = static_cast<std::uint32_t>(auth_begin);
  if (last_at != std::string_view::npos) {
    if (last_at + 1 == end) return false;  // credentials without a host
    const std::string_view userinfo = in_.substr(p_, last_at - p_);
    // The first colon splits the two parts, so "a:b:c@h" has username "a" and password "b:c".
    const std::size_t colon = userinfo.find(':');
    append_encoded(o, userinfo.substr(0, colon), kUserinfo);
    u_.username_end_ = static_cast<std::uint32_t>(o.size());
    // An empty password loses its colon: "u:@h" is written as "u@h".
    if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
      o.push_back(':');
      append_encoded(o, userinfo.substr(colon + 1), kUserinfo);
    }
    // With both parts empty, as in ":@h", nothing was written and the "@" is left out as well.
    if (o.size() > auth_begin) o.push_back('@');
    p_ = last_at + 1;
  }

  // Host: up to a ":" outside brackets, or the end of the authority.
  std::size_t host_end = colon_after_at == std::string_view::npos ? end : colon_after_at;
  if (bracket) {
    // For "[::1]:80", colon_after_at points at a colon inside the address, so the host's end is
    // searched again and found at the colon after "]".
    bool in_brackets = false;
    for (host_end = p_; host_end < end; ++host_end) {
      const char c = data[host_end];
      if (c == '[') in_brackets = true;
      if (c == ']') in_brackets = false;
      if (c == ':' && !in_brackets) break;
    }
  }
  const std::string_view host = in_.substr(p_, host_end - p_);
  if (host.empty() && (host_end < end || u_.special_)) return false;
  // Taken before parse_host() appends, and host_end_ after it, because the serialised host can
  // differ in length from the input.
  u_.host_begin_ = static_cast<std::uint32_t>(o.size());
  if (!parse_host(host, !u_.special_, o)) return false;
  u_.host_end_ = static_cast<std::uint32_t>(o.size());
  u_.has_host_ = true;
  p_ = host_end;
  if (host_end < end) {
    ++p_;  // the ":"
    if (!port(end)) return false;
  }
  state_ = State::path_start;
  return true;
}

// `end` is the end of the authority, and a byte before it that is not a digit fails the whole URL.
// The number is rewritten in plain decimal, so "0081" becomes "81".
bool Parser::port(std::size_t end) {
  std::uint32_t value = 0;
  const std::size_t begin = p_;
  for (; p_ < end; ++p_) {
    const auto c = static_cast<unsigned char>(in_[p_]);
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + (c - '0');
    // Checked after each digit, so the value before the next step is at most 65535 and the result
    // at most 655359, which cannot overflow. Leading zeros may be of any length.
    if (value > 65535) return false;
  }
  if (p_ == begin) return true;
  if (static_cast<int>(value) == default_port_) return true;
  u_.has_port_ = true;
  u_.port_ = static_cast<std::uint16_t>(value);
  std::string& o = out();
  o.push_back(':');
  char buf[8];
  int len = 0;
  // Digits come out lowest first and are pushed in reverse below. The do loop makes port 0 yield
  // one digit.
  do {
    buf[len++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (len) o.push_back(buf[--len]);
  return true;
}

void Parser::finish() {
  std::string& o = out();
  // An absent query or fragment gets its offset only at the end of this method, so the flags
  // decide where the path ends.
  const std::size_t path_end = u_.has_query_ ? u_.query_begin_ : u_.has_fragment_ ? u_.fragment_begin_ : o.size();
  // A path that starts with an empty segment and no host would read as one: guard it.
  if (!u_.has_host_ && !u_.opaque_path_ && path_end - u_.path_begin_ >= 2 && o[u_.path_begin_] == '/' &&
      o[u_.path_begin_ + 1] == '/') {
    // With scheme "web" and path "//x" the output becomes "web:/.//x". path_begin_ moves past the
    // inserted "/.", which keeps it out of the path, and the later offsets move by the same two
    // bytes.
    o.insert(u_.path_begin_, "/.");
    u_.path_begin_ += 2;
    u_.query_begin_ += 2;
    u_.fragment_begin_ += 2;
  }
  // The fragment offset has to be settled first, because an absent query takes its value from it.
  if (!u_.has_fragment_) u_.fragment_begin_ = static_cast<std::uint32_t>(o.size());
  if (!u_.has_query_) u_.query_begin_ = u_.fragment_begin_;
}

// Most URLs met in practice are absolute http(s) or ws(s) URLs whose
// serialisation is the input itself, lower-cased in scheme and host. For those
// one scan checks that no state would change a byte, and the input is copied
// once. Anything unusual (userinfo, "%" or an IPv4-like last label in the host,
// a default or zero-led port, a byte to encode, a dot segment, a backslash)
// falls back to the full state machine. The input is ASCII with no tab or
// newline and already trimmed.
bool Parser::fast_path() {
  // Nothing in u_ changes until all checks have passed, so a false return leaves the state machine
  // an untouched URL. The base is not consulted: a special scheme followed by "//" does not use
  // it.
  const std::string_view s = in_;
  const std::size_t n = s.size();
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };

  std::size_t i = 0;
  if (n == 0 || !is_ascii_alpha(byte(0))) return false;
  while (i < n && i <= 5 && (is_ascii_alpha(byte(i)) || is_ascii_digit(byte(i)) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i > 5 || i >= n || s[i] != ':') return false;
  // The longest special scheme has five letters and the scan gives up at a sixth, so this array
  // cannot overflow.
  char scheme[5];
  for (std::size_t k = 0; k < i; ++k) scheme[k] = static_cast<char>(ascii_lower(byte(k)));
  bool special = false;
  const int default_port = special_scheme_port(std::string_view(scheme, i), special);
  // "file" is special too, but its empty hosts and drive letters are left to the state machine.
  if (!special || (i == 4 && std::string_view(scheme, 4) == "file")) return false;
  const std::size_t host_begin = i + 3;
  // Testing host_begin first puts i + 1 and i + 2 inside the input.
  if (host_begin > n || s[i + 1] != '/' || s[i + 2] != '/') return false;

  // Host: ASCII with no forbidden domain code point (so no userinfo, port
  // colon, "%" or brackets inside it), not ending in a number.
  std::size_t j = host_begin;
  while (j < n && !is_forbidden_domain_byte(byte(j))) ++j;
  const std::size_t host_end = j;
  if (host_end == host_begin) return false;
  {
    std::string_view host = s.substr(host_begin, host_end - host_begin);
    // One trailing dot is ignored, so "1.2.3.4." is still seen to end in "4" and falls back.
    if (host.back() == '.') host.remove_suffix(1);
    const std::size_t dot = host.rfind('.');
    const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    // Wider than an exact number test: "a.1b" also falls back, which only means taking the longer
    // route.
    if (!last.empty() && is_ascii_digit(static_cast<unsigned char>(last[0]))) return false;
  }
  std::uint32_t port = 0;
  bool has_port = false;
  if (j < n && s[j] == ':') {
    std::size_t k = j + 1;
    while (k < n && k - j <= 5 && is_ascii_digit(byte(k))) port = port * 10 + (byte(k++) - '0');
    // k - j counts the colon too: "8080" gives 5 and may pass, while five digits give 6 and are
    // left to port(). A bare colon, a leading zero or a default port goes there as well, since the
    // output would differ from the input.
    if (k == j + 1 || k - j > 5 || s[j + 1] == '0' || port > 65535 || static_cast<int>(port) == default_port) return false;
    has_port = true;
    j = k;
  }
  const bool at_end = j == n;
  if (!at_end && s[j] != '/') return false;  // "?", "#" right after the host, or a byte the host may not hold

  // Path: plain bytes only, and no "." or ".." segment.
  const std::size_t path_begin = j;
  std::size_t q = j;
  if (!at_end) {
    std::size_t segment = ++q;
    for (;; ++q) {
      // Past the end a "?" stands in, which ends a segment in the table, so the last segment gets
      // the same dot check as the others.
      const unsigned char c = q < n ? byte(q) : '?';
      const std::uint8_t kind = kPathSpecial[c];
      if (kind == 0) continue;
      // A backslash merely ends a segment in the table, but it would have to be written as "/", so
      // it is refused here.
      if (kind == 1 || c == '\\') return false;
      const std::string_view seg = s.substr(segment, q - segment);
      if (!seg.empty() && (seg[0] == '.' || seg[0] == '%') && (is_single_dot(seg) || is_double_dot(seg))) return false;
      if (c != '/') break;
      segment = q + 1;
    }
    if (q > n) q = n;
  }
  const std::size_t query_begin = q;
  std::size_t f = q;
  if (f < n && s[f] == '?') {
    for (++f; f < n && s[f] != '#'; ++f) {
      if (in_set(byte(f), kSpecialQuery)) return false;
    }
  }
  const std::size_t fragment_begin = f;
  for (std::size_t k = f + 1; k < n; ++k) {
    if (in_set(byte(k), kFragment)) return false;
  }

  std::string& o = out();
  // The extra byte is for the slash added when the input stops right after the host or port.
  o.reserve(n + 1);
  o.assign(s);
  for (std::size_t k = 0; k < i; ++k) o[k] = scheme[k];
  for (std::size_t k = host_begin; k < host_end; ++k) o[k] = static_cast<char>(ascii_lower(byte(k)));
  if (at_end) o.push_back('/');
  u_.special_ = true;
  u_.scheme_end_ = static_cast<std::uint32_t>(i);
  u_.username_end_ = u_.host_begin_ = static_cast<std::uint32_t>(host_begin);
  u_.host_end_ = static_cast<std::uint32_t>(host_end);
  u_.has_host_ = true;
  u_.has_port_ = has_port;
  u_.port_ = static_cast<std::uint16_t>(port);
  u_.path_begin_ = static_cast<std::uint32_t>(path_begin);
  u_.has_query_ = query_begin < n && s[query_begin] == '?';
  u_.has_fragment_ = fragment_begin < n;
  u_.fragment_begin_ = static_cast<std::uint32_t>(at_end ? n + 1 : fragment_begin);
  u_.query_begin_ = u_.has_query_ ? static_cast<std::uint32_t>(query_begin) : u_.fragment_begin_;
  return true;
}

bool Parser::run() {
  // The input is read as UTF-8 first (invalid sequences become U+FFFD, as on
  // the way into a browser); then C0 control or space is trimmed and every
  // ASCII tab or newline dropped.
  if (in_.size() > kMaxInput) return false;
  // Holds the input once it has been rewritten. in_ then points into this string, so it has to
  // live until run() returns.
  std::string cleaned;
  // One pass tells whether any byte is non-ASCII or a tab or newline; eight
  // bytes at a time, since ordinary URLs have neither.
  unsigned high = 0;
  bool has_tab_or_newline = false;
  {
    std::size_t i = 0;
    const std::size_t n = in_.size();
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHighs = 0x8080808080808080ull;
    bool unusual = false;
    for (; i + 8 <= n; i += 8) {
      // Subtracting 0x0E from a smaller byte borrows and sets its top bit, and "& ~w" drops bytes
      // that had it set already. A borrow can disturb the next byte's result, but only when the
      // word already holds a hit.
      std::uint64_t w;
      std::memcpy(&w, in_.data() + i, 8);
      // A byte >= 0x80, or a byte < 0x0E, in the word.
      if (((w | ((w - kOnes * 0x0E) & ~w)) & kHighs) != 0) {
        unusual = true;
        break;
      }
    }
    // After a hit the byte loop starts over, so that `high` covers the whole input. Otherwise only
    // a tail of fewer than eight bytes remains.
    if (unusual) i = 0;
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(in_[i]);
      high |= c;
      // 0x2600 has bits 9, 10 and 13 set, the codes of tab, newline and return. The c < 0x0E test
      // is needed because 'I' (0x49) also has 9 in its low four bits.
      has_tab_or_newline |= (c < 0x0E) & ((0x2600u >> (c & 15)) & 1u);  // \t \n \r
    }
  }
  if ((high & 0x80) != 0 && !utf8::is_valid(in_)) {
    cleaned = utf8::to_lossy(in_);
    in_ = cleaned;
  }
  std::size_t b = 0, e = in_.size();
  while (b < e && is_c0_or_space(static_cast<unsigned char>(in_[b]))) ++b;
  while (e > b && is_c0_or_space(static_cast<unsigned char>(in_[e - 1]))) --e;
  in_ = in_.substr(b, e - b);
  if (has_tab_or_newline) {
    // Built separately because in_ may already point into `cleaned`, which must not change while
    // it is being read.
    std::string stripped;
    stripped.reserve(in_.size());
    for (const char c : in_) {
      if (!is_tab_or_newline(static_cast<unsigned char>(c))) stripped.push_back(c);
    }
    cleaned = std::move(stripped);
    in_ = cleaned;
  }

  if (fast_ && (high & 0x80) == 0 && !has_tab_or_newline && fast_path()) return true;

  std::string& o = out();
  // Room for a plain copy of both strings; percent-encoding can still make the output grow beyond
  // it.
  o.reserve(in_.size() + (base_ ? base_->href_.size() : 0) + 8);

  for (;;) {
    const int c = at(p_);
    switch (state_) {
      case State::scheme_start:
        if (c != kEof && is_ascii_alpha(static_cast<unsigned char>(c))) {
          o.push_back(static_cast<char>(ascii_lower(static_cast<unsigned char>(c))));
          ++p_;
          state_ = State::scheme;
        } else {
          state_ = State::no_scheme;
        }
        break;

      case State::scheme: {
        const std::size_t begin = p_;
        while (p_ < in_.size()) {
          const auto d = static_cast<unsigned char>(in_[p_]);
          if (!(is_ascii_alpha(d) || is_ascii_digit(d) || d == '+' || d == '-' || d == '.')) break;
          ++p_;
        }
        const std::size_t from = o.size();
        o.append(in_.data() + begin, p_ - begin);
        for (std::size_t i = from; i < o.size(); ++i) o[i] = static_cast<char>(ascii_lower(static_cast<unsigned char>(o[i])));
        // Without a colon this was a relative reference such as "abc/d", so the output is emptied
        // and the input read again from its start.
        if (at(p_) != ':') {
          o.clear();
          p_ = 0;
          state_ = State::no_scheme;
          break;
        }
        ++p_;
        // This and the "file" test compare the whole output, so both must come before
        // set_scheme_end() adds the colon.
        default_port_ = special_scheme_port(o, u_.special_);
        file_ = o == "file";
        set_scheme_end();
        if (file_) {
          state_ = State::file;
        } else if (u_.special_ && base_ && base_->scheme() == std::string_view(o).substr(0, u_.scheme_end_)) {
          // Only here can a special scheme still be relative: "http:x" against an http base
          // resolves like "x".
          state_ = State::special_relative_or_authority;
        } else if (u_.special_) {
          state_ = State::special_authority_slashes;
        } else if (at(p_) == '/') {
          ++p_;
          state_ = State::path_or_authority;
        } else {
          u_.opaque_path_ = true;
          start_path();
          state_ = State::opaque_path;
        }
        break;
      }

      case State::no_scheme:
        // A base with an opaque path has no segments to resolve against, so it accepts nothing but
        // a fragment.
        if (!base_ || (base_->opaque_path_ && c != '#')) return false;
        if (base_->opaque_path_) {
          // Takes over the base's offsets and query, then cuts the string where its fragment
          // begins, or at its end if it had none.
          u_ = *base_;
          o.resize(base_->fragment_begin_);
          u_.has_fragment_ = false;
          file_ = u_.scheme() == "file";
          ++p_;
          state_ = State::fragment;
        } else if (base_->scheme() != "file") {
          copy_base_scheme();
          state_ = State::relative;
        } else {
          copy_base_scheme();
          state_ = State::file;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && at(p_ + 1) == '/') {
          p_ += 2;
          state_ = State::special_authority_ignore_slashes;
        } else {
          state_ = State::relative;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          ++p_;
          state_ = State::authority;
        } else {
          start_path();
          new_segment();
          state_ = State::path;
        }
        break;

      case State::relative:
        if (is_slash(c)) {
          ++p_;
          state_ = State::relative_slash;
          break;
        }
        // The base's parts are copied in output order as far as the reference leaves them: "?"
        // replaces the query, "#" keeps it, and an empty reference keeps path and query but drops
        // the fragment.
        copy_base_authority();
        start_path();
        copy_base_path();
        if (c == '?') {
          ++p_;
          state_ = State::query;
        } else if (c == '#') {
          copy_base_query();
          ++p_;
          state_ = State::fragment;
        } else if (c != kEof) {
          // For base path "/a/b" and input "c", this leaves "/a", new_segment() makes it "/a/",
          // and path() completes "/a/c".
          shorten_path();
          new_segment();
          state_ = State::path;
        } else {
          copy_base_query();
          state_ = State::done;
        }
        break;

      case State::relative_slash:
        if (u_.special_ && (c == '/' || c == '\\')) {
          ++p_;
          state_ = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          ++p_;
          state_ = State::authority;
        } else {
          // A single leading slash keeps the base's authority and replaces its whole path.
          copy_base_authority();
          start_path();
          new_segment();
          state_ = State::path;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && at(p_ + 1) == '/') p_ += 2;
        state_ = State::special_authority_ignore_slashes;
        break;

      case State::special_authority_ignore_slashes:
        while (at(p_) == '/' || at(p_) == '\\') ++p_;
        state_ = State::authority;
        break;

      case State::authority:
        if (!authority()) return false;
        break;

      case State::file:
        if (c == '/' || c == '\\') {
          ++p_;
          state_ = State::file_slash;
        } else if (base_ && base_->scheme() == "file") {
          copy_base_authority();
          start_path();
          copy_base_path();
          if (c == '?') {
            ++p_;
            state_ = State::query;
          } else if (c == '#') {
            copy_base_query();
            ++p_;
            state_ = State::fragment;
          } else if (c != kEof) {
            if (!starts_with_windows_drive_letter(in_.substr(p_))) {
              shorten_path();
            } else {
              // For base path "/C:/a" and input "D:/x", shortening would keep the old drive.
              // Cutting at path_begin_ drops the base's path but not its host.
              o.resize(u_.path_begin_);
            }
            new_segment();
            state_ = State::path;
          } else {
            copy_base_query();
            state_ = State::done;
          }
        } else {
          empty_host();
          start_path();
          new_segment();
          state_ = State::path;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          ++p_;
          state_ = State::file_host;
          break;
        }
        if (base_ && base_->scheme() == "file") {
          copy_base_authority();
          start_path();
          const std::string_view base_path = base_->pathname();
          if (!starts_with_windows_drive_letter(in_.substr(p_)) && base_path.size() >= 3 &&
              is_normalized_windows_drive_letter(base_path.substr(1, 2)) &&
              (base_path.size() == 3 || base_path[3] == '/')) {
            // "/x" against "/C:/a/b" stays on the drive: "/C:" is copied, and the new segment then
            // gives "/C:/x".
            o.append(base_path.substr(0, 3));
          }
        } else {
          empty_host();
          start_path();
        }
        new_segment();
        state_ = State::path;
        break;

      case State::file_host: {
        std::size_t end = p_;
        while (end < in_.size()) {
          const char d = in_[end];
          if (d == '/' || d == '\\' || d == '?' || d == '#') break;
          ++end;
        }
        const std::string_view buffer = in_.substr(p_, end - p_);
        p_ = end;
        if (is_windows_drive_letter(buffer)) {
          // The drive letter quirk: the "host" is the path's first segment.
          empty_host();
          start_path();
          new_segment();
          // May still be "C|"; path() goes on at the delimiter, and end_segment() turns it into
          // "C:".
          o.append(buffer);
          state_ = State::path;
          break;
        }
        o.append("//");
        u_.username_end_ = u_.host_begin_ = static_cast<std::uint32_t>(o.size());
        u_.has_host_ = true;
        if (!buffer.empty()) {
          if (!parse_host(buffer, false, o)) return false;
          if (std::string_view(o).substr(u_.host_begin_) == "localhost") o.resize(u_.host_begin_);
        }
        u_.host_end_ = static_cast<std::uint32_t>(o.size());
        state_ = State::path_start;
        break;
      }

      case State::path_start:
        start_path();
        if (u_.special_) {
          if (c == '/' || c == '\\') ++p_;
          new_segment();
          state_ = State::path;
        } else if (c == '?') {
          ++p_;
          state_ = State::query;
        } else if (c == '#') {
          ++p_;
          state_ = State::fragment;
        } else if (c != kEof) {
          if (c == '/') ++p_;
          new_segment();
          state_ = State::path;
        } else {
          state_ = State::done;
        }
        break;

      case State::path:
        path();
        break;
      case State::opaque_path:
        opaque_path();
        break;
      case State::query:
        query();
        break;
      case State::fragment:
        fragment();
        break;
      case State::done:
        if (o.size() > 0x7FFFFFFF) return false;  // a chain of huge bases
        finish();
        return true;
    }
  }
}

}  // namespace detail

namespace detail {

Result<Url, ParseError> Parser::parse(std::string_view input, const Url* base, bool fast) {
  // Starts as a success with an empty URL that run() fills in place. On failure the error replaces
  // it, which discards anything already written.
  Result<Url, ParseError> result{Url()};
  if (!Parser(input, base, result.value(), fast).run()) result = err(ParseError::failure);
  return result;  // one return object: constructed in the caller's storage
}

Result<Url, ParseError> parse_without_fast_path(std::string_view input, const Url* base) {
  return Parser::parse(input, base, false);
}

}  // namespace detail

// `base` may be null, in which case an input without a scheme fails. The base is only read, so it
// can serve for further calls.
Result<Url, ParseError> parse(std::string_view input, const Url* base) {
  return detail::Parser::parse(input, base, true);
}

}  // namespace tavrix::url
