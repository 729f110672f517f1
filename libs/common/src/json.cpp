#include "tavrix/common/json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory_resource>
#include <utility>
#include <vector>

#include "tavrix/common/utf8.hpp"
#include "utf8_scan.hpp"

namespace tavrix::json {

std::string_view to_text(ReadError e) noexcept {
  switch (e) {
    case ReadError::syntax: return "invalid JSON";
    case ReadError::trailing_data: return "unexpected data after the JSON value";
    case ReadError::byte_order_mark: return "byte-order mark before the JSON value";
    case ReadError::too_deep: return "JSON nested too deeply";
    case ReadError::duplicate_member: return "duplicate member in a JSON object";
    case ReadError::invalid_utf8: return "invalid UTF-8 in a JSON string";
  }
  return "invalid JSON";
}

namespace {

namespace bj = boost::json;

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_json_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Builds through boost::json's value_stack, which keeps the last of a member
// given twice without a word. To see duplicates, the handler counts the
// members of every object as parsed; the objects of the result then hold
// fewer (see has_duplicates).
class Builder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  explicit Builder(bj::storage_ptr storage) : st_(bj::storage_ptr(), stack_room_, sizeof stack_room_) {
    st_.reset(std::move(storage));
  }

  Value release() { return st_.release(); }
  std::size_t parsed_members() const { return members_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) { return true; }
  bool on_array_end(std::size_t n, bj::error_code&) {
    st_.push_array(n);
    return true;
  }
  bool on_object_begin(bj::error_code&) { return true; }
  bool on_object_end(std::size_t n, bj::error_code&) {
    members_ += n;
    st_.push_object(n);
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    st_.push_string(s);
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    st_.push_chars(s);
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    st_.push_key(s);
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view, bj::error_code&) {
    number_.clear();
    st_.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    number_.clear();
    st_.push_uint64(u);
    return true;
  }
  bool on_double(double d, bj::string_view s, bj::error_code&) {
    // Re-read the text so that the value is the correctly rounded one.
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    double exact = 0;
    auto [ptr, rc] = std::from_chars(text.data(), text.data() + text.size(), exact);
    if (rc == std::errc() && ptr == text.data() + text.size()) d = exact;
    number_.clear();
    st_.push_double(d);
    return true;
  }
  bool on_bool(bool b, bj::error_code&) {
    st_.push_bool(b);
    return true;
  }
  bool on_null(bj::error_code&) {
    st_.push_null();
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  // First room for the values under construction, so that most texts need no
  // allocation for them (as boost::json's own parse does).
  unsigned char stack_room_[BOOST_JSON_STACK_BUFFER_SIZE];
  bj::value_stack st_;
  std::size_t members_ = 0;
  std::string number_;
};

// True when some object of `root` lost a member to a later one of the same
// name: then the result's objects hold fewer members than were parsed.
// Without duplicates every parsed object is in the tree with all its
// members. With one, take the outermost object that had a duplicate: it is in
// the tree (what a duplicate drops lies inside the object that had it) and
// holds fewer than it parsed, and no object holds more. Iterative, like
// write_sorted.
bool has_duplicates(const Value& root, std::size_t parsed_members) {
  struct Frame {
    const Value* v;
    std::size_t next;  // index of the next child to look at
  };
  std::vector<Frame> stack;
  stack.reserve(32);
  std::size_t members = 0;
  const auto open = [&](const Value& v) {
    if (const Object* o = v.if_object()) {
      members += o->size();
      stack.push_back({&v, 0});
    } else if (v.is_array()) {
      stack.push_back({&v, 0});
    }
  };
  const auto container = [](const Value& v) { return v.is_object() || v.is_array(); };
  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Value* child = nullptr;  // the next container below `f`
    if (const Array* a = f.v->if_array()) {
      while (f.next < a->size() && !container((*a)[f.next])) ++f.next;
      if (f.next < a->size()) child = &(*a)[f.next++];
    } else {
      const Object& o = f.v->get_object();
      const auto at = [&o](std::size_t i) -> const Value& {
        return (o.begin() + static_cast<std::ptrdiff_t>(i))->value();
      };
      while (f.next < o.size() && !container(at(f.next))) ++f.next;
      if (f.next < o.size()) child = &at(f.next++);
    }
    if (child == nullptr) {
      stack.pop_back();
    } else {
      open(*child);  // may reallocate `stack`; `f` is not used after
    }
  }
  return members != parsed_members;
}

// One parse. With `check_utf8` the parser refuses invalid UTF-8 in strings
// itself, as part of its scan, but reports it as a syntax error; without it
// the bytes are taken as they stand.
Result<Value, ReadError> parse(std::string_view text, std::size_t max_depth, bool refuse_duplicates,
                               bool check_utf8, bj::storage_ptr storage = {}) {
  try {
    bj::parse_options opt;
    opt.max_depth = max_depth;
    opt.allow_invalid_utf8 = !check_utf8;
    bj::basic_parser<Builder> p(opt, std::move(storage));
    bj::error_code ec;
    const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    if (ec == bj::error::too_deep) return err(ReadError::too_deep);
    if (ec == bj::error::extra_data) return err(ReadError::trailing_data);
    if (ec) return err(ReadError::syntax);
    for (std::size_t i = used; i < text.size(); ++i) {
      if (!is_json_space(text[i])) return err(ReadError::trailing_data);
    }
    Value v = p.handler().release();
    if (refuse_duplicates && has_duplicates(v, p.handler().parsed_members())) {
      return err(ReadError::duplicate_member);
    }
    return v;
  } catch (const std::exception&) {
    // Allocation failure or a size limit inside boost::json.
    return err(ReadError::syntax);
  }
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of the escape (backslash, 'u', four hex digits) at `i`, or
// -1 when there is none.
int escape_unit(std::string_view t, std::size_t i) noexcept {
  if (i + 6 > t.size() || t[i + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hex_digit(t[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// JavaScript programs write a string cut inside a surrogate pair with the
// escape of a lone surrogate, which boost::json refuses. In outside programs'
// lines each such escape becomes the escape of U+FFFD, as invalid UTF-8 does.
// Returns nothing when the text has none.
std::optional<std::string> replace_lone_surrogates(std::string_view t) {
  std::optional<std::string> out;
  std::size_t copied = 0;
  std::size_t i = t.find('\\');
  while (i != std::string_view::npos && i + 1 < t.size()) {
    const int u = escape_unit(t, i);
    std::size_t len = 2;
    bool lone = false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int next = i + 6 < t.size() && t[i + 6] == '\\' ? escape_unit(t, i + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        len = 12;
      } else {
        lone = true;
        len = 6;
      }
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      lone = true;
      len = 6;
    } else if (u >= 0) {
      len = 6;
    }
    if (lone) {
      if (!out) {
        out.emplace();
        out->reserve(t.size());
      }
      out->append(t.data() + copied, i - copied);
      out->append("\\ufffd");
      copied = i + 6;
    }
    i = t.find('\\', i + len);
  }
  if (out) out->append(t.data() + copied, t.size() - copied);
  return out;
}

// Bytes that a JSON string literal cannot hold as they stand.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

// Flags (as utf8::scan does: only the lowest flag is exact) the bytes of `w`
// that a string literal cannot hold as they stand, and the non-ASCII bytes,
// whose sequences must be checked.
inline std::uint64_t special_bytes(std::uint64_t w) noexcept {
  namespace sc = utf8::scan;
  return sc::control_bytes(w) | sc::zero_bytes(w ^ (sc::kOnes * '"')) |
         sc::zero_bytes(w ^ (sc::kOnes * '\\')) | (w & sc::kHigh);
}

// Appends the literal of `s` in one pass that escapes and checks UTF-8 at
// once. Returns false, with part of the literal appended, at the first
// invalid sequence.
bool append_escaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // Written through an index into room made ahead: room for the text and its
  // quotes at once, more whenever an escape needs it, the rest cut at the end.
  const std::size_t start = out.size();
  out.resize(start + n + 2);
  std::size_t w = start;  // where the next byte goes
  out[w++] = '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  const auto copy_run = [&](std::size_t to) {
    std::memcpy(out.data() + w, s.data() + run, to - run);
    w += to - run;
  };
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      const std::uint64_t flagged = special_bytes(utf8::scan::load8(p + i));
      if (flagged == 0) {
        i += 8;
        continue;
      }
      i += utf8::scan::first_flagged(flagged);
    }
    const unsigned char c = p[i];
    if (c >= 0x80) {
      const std::size_t len = utf8::scan::sequence_length(p + i, n - i);
      if (len == 0) return false;
      i += len;
      continue;
    }
    const char e = kEscape[c];
    if (e == 0) {
      ++i;
      continue;
    }
    copy_run(i);
    // The escape, then the rest of the text as it stands and the quote.
    const std::size_t len = e == 'u' ? 6 : 2;
    if (const std::size_t need = w + len + (n - i - 1) + 1; need > out.size()) {
      out.resize(need + (n - i) / 4 + 16);
    }
    char* d = out.data() + w;
    d[0] = '\\';
    if (e == 'u') {
      d[1] = 'u';
      d[2] = '0';
      d[3] = '0';
      d[4] = kHex[c >> 4];
      d[5] = kHex[c & 0xF];
    } else {
      d[1] = e;
    }
    w += len;
    run = ++i;
  }
  copy_run(n);
  out[w++] = '"';
  out.resize(w);
  return true;
}

void append_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case bj::kind::null: out.append("null"); break;
    case bj::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case bj::kind::int64: append_number(out, v.get_int64()); break;
    case bj::kind::uint64: append_number(out, v.get_uint64()); break;
    case bj::kind::double_: append_number(out, v.get_double()); break;
    case bj::kind::string: {
      const auto& s = v.get_string();
      append_string(out, std::string_view(s.data(), s.size()));
      break;
    }
    case bj::kind::array:
    case bj::kind::object: break;  // containers are handled by the caller
  }
}

}  // namespace

Result<Value, ReadError> read_strict(std::string_view text, StrictOptions opts) {
  if (text.starts_with(kBom)) return err(ReadError::byte_order_mark);
  // The parser checks UTF-8 as it scans, so a text it takes is valid. When it
  // refuses one that is not valid UTF-8, the bytes are taken as they stand to
  // tell a syntax error from bad UTF-8 in well-formed JSON (outside strings
  // JSON is ASCII, so such bytes are inside a string or a key).
  auto v = parse(text, opts.max_depth, true, true);
  if (v.ok() || utf8::is_valid(text)) return v;
  auto as_bytes = parse(text, opts.max_depth, true, false);
  if (!as_bytes.ok() && as_bytes.error() != ReadError::duplicate_member) return as_bytes;
  return err(ReadError::invalid_utf8);
}

Result<Value, ReadError> read_lenient(std::string_view text, std::size_t max_depth) {
  return read_lenient(text, max_depth, {});
}

Result<Value, ReadError> read_lenient(std::string_view text, std::size_t max_depth,
                                      bj::storage_ptr storage) {
  // A byte-order mark before a line is noise, not data.
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  // Most lines are valid UTF-8 without a lone surrogate: for them one parse,
  // which checks UTF-8 and surrogates as it scans, is the whole reading. A line
  // it refuses is repaired first and parsed again.
  if (auto v = parse(text, max_depth, false, true, storage); v.ok()) return v;
  try {
    std::optional<std::string> clean;
    if (!utf8::is_valid(text)) {
      clean = utf8::to_lossy(text);
      text = *clean;
    }
    if (auto fixed = replace_lone_surrogates(text)) {
      return parse(*fixed, max_depth, false, false, std::move(storage));
    }
    return parse(text, max_depth, false, false, std::move(storage));
  } catch (const std::exception&) {
    return err(ReadError::syntax);
  }
}

void write_sorted(const Value& root, std::string& out) {
  // An explicit stack instead of recursion, so no depth can exhaust the
  // thread's stack. Members of every open object are sorted into one shared
  // vector; each frame owns the tail range it pushed.
  struct Frame {
    const Value* v;
    std::size_t pos;
    std::size_t end;
  };
  // Both live in room on this frame while the value is small.
  std::array<std::byte, 2048> room;
  std::pmr::monotonic_buffer_resource arena(room.data(), room.size());
  std::pmr::vector<Frame> stack(&arena);
  std::pmr::vector<const bj::key_value_pair*> members(&arena);
  stack.reserve(16);
  members.reserve(64);

  auto open = [&](const Value& v) {
    if (v.is_array()) {
      out.push_back('[');
      stack.push_back({&v, 0, v.get_array().size()});
    } else if (v.is_object()) {
      out.push_back('{');
      const Object& o = v.get_object();
      const std::size_t begin = members.size();
      for (const auto& kv : o) members.push_back(&kv);
      std::sort(members.begin() + static_cast<std::ptrdiff_t>(begin), members.end(),
                [](const bj::key_value_pair* a, const bj::key_value_pair* b) {
                  const std::string_view ka(a->key().data(), a->key().size());
                  const std::string_view kb(b->key().data(), b->key().size());
                  // Most keys differ in their first byte.
                  if (!ka.empty() && !kb.empty() && ka[0] != kb[0]) {
                    return static_cast<unsigned char>(ka[0]) < static_cast<unsigned char>(kb[0]);
                  }
                  // char_traits<char> compares as unsigned char: byte order.
                  return ka < kb;
                });
      stack.push_back({&v, begin, members.size()});
    } else {
      append_scalar(out, v);
    }
  };

  open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool is_array = f.v->is_array();
    if (is_array) {
      const Array& a = f.v->get_array();
      if (f.pos == f.end) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (f.pos != 0) out.push_back(',');
      const Value& child = a[f.pos++];
      open(child);  // may reallocate `stack`; `f` is not used after this
    } else {
      if (f.pos == f.end) {
        out.push_back('}');
        members.resize(f.end - f.v->get_object().size());
        stack.pop_back();
        continue;
      }
      if (f.pos != f.end - f.v->get_object().size()) out.push_back(',');
      const bj::key_value_pair* kv = members[f.pos++];
      append_string(out, std::string_view(kv->key().data(), kv->key().size()));
      out.push_back(':');
      open(kv->value());
    }
  }
}

std::string write_sorted(const Value& v) {
  std::string out;
  write_sorted(v, out);
  return out;
}

void append_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  if (append_escaped(out, s)) return;
  out.resize(start);
  append_escaped(out, utf8::to_lossy(s));  // valid now, so it goes through
}

void append_number(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Doubles are written as JavaScript's Number-to-string writes them (and so
// as JSON.stringify does): the shortest digits that read back to the same
// double, plain notation for decimal exponents from -7 to 20 (so 1e20 is
// "100000000000000000000" and 1e21 is "1e+21", 1e-7 is "1e-7"), and -0 as
// "0". Non-finite values have no JSON form and are written as null.
void append_number(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  if (d == 0) {
    out.push_back('0');
    return;
  }
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t epos = sci.find('e');
  char digits[24];
  std::size_t k = 0;
  for (std::size_t i = 0; i < epos; ++i) {
    if (sci[i] != '.') digits[k++] = sci[i];
  }
  int exp10 = 0;
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exp10);
  const int n = exp10 + 1;  // position of the decimal point after the first digit
  const int ki = static_cast<int>(k);
  if (ki <= n && n <= 21) {
    out.append(digits, k);
    out.append(static_cast<std::size_t>(n - ki), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, k - static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, k);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, k - 1);
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    append_number(out, static_cast<std::int64_t>(n - 1 < 0 ? 1 - n : n - 1));
  }
}

// ---- Writer ----

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  out_.push_back('}');
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  out_.push_back(']');
  if (!has_items_.empty()) has_items_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
  }
  append_string(out_, k);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}

Writer& Writer::number(std::int64_t n) {
  before_value();
  append_number(out_, n);
  return *this;
}

Writer& Writer::number(std::uint64_t n) {
  before_value();
  append_number(out_, n);
  return *this;
}

Writer& Writer::number(double d) {
  before_value();
  append_number(out_, d);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::value(const Value& v) {
  before_value();
  write_sorted(v, out_);
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  return *this;
}

}  // namespace tavrix::json
