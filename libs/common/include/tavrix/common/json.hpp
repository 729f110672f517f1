#pragma once
// JSON on Boost.JSON: a strict reader for our own protocols, a lenient reader
// for outside programs' lines, a compact writer whose dynamic objects list
// their members sorted by key (byte order) at every depth, and a streaming
// writer for records written field by field in declared order.

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavrix/common/result.hpp"

namespace tavrix::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

inline constexpr std::size_t kMaxDepth = 127;

enum class ReadError {
  syntax,            // not JSON
  trailing_data,     // something other than white space after the value
  byte_order_mark,   // a UTF-8 byte-order mark before the value
  too_deep,          // nesting deeper than allowed
  duplicate_member,  // an object names a member twice
  invalid_utf8,      // a string holds invalid UTF-8 (strict reader only)
};

// Fixed English text of each error.
std::string_view to_text(ReadError e) noexcept;

struct StrictOptions {
  std::size_t max_depth = kMaxDepth;
};

// Nothing but JSON white space after the value; no byte-order mark; nesting
// bounded; a member given twice in any object is refused.
Result<Value, ReadError> read_strict(std::string_view text, StrictOptions opts = {});

// For outside programs' lines: invalid UTF-8 is replaced (U+FFFD, maximal
// subpart) before parsing, and so is the escape of a lone UTF-16 surrogate
// (JavaScript writes one for a string cut inside a pair); a leading
// byte-order mark is skipped; white space around the value is allowed,
// nesting is bounded, a duplicate member keeps the last value. Never throws.
Result<Value, ReadError> read_lenient(std::string_view text, std::size_t max_depth = kMaxDepth);

// The same, the value's memory taken from `storage`: for a value that is read,
// used and dropped at once, an arena (boost::json::monotonic_resource) saves
// an allocation per string and container.
Result<Value, ReadError> read_lenient(std::string_view text, std::size_t max_depth,
                                      boost::json::storage_ptr storage);

// Compact text of a dynamic value, object members sorted by key (byte order)
// at every depth. Iterative: any depth that Value can hold is fine.
std::string write_sorted(const Value& v);
void write_sorted(const Value& v, std::string& out);

// Appends a JSON string literal (quotes included). Escapes ", \, \b \f \n \r
// \t, other control characters as \u00xx (lower-case hex); everything else,
// non-ASCII included, is written as it stands. Invalid UTF-8 in `s` is
// replaced with U+FFFD.
void append_string(std::string& out, std::string_view s);

// Appends a number: integers exact, doubles in shortest round-trip form as
// JavaScript writes them (JSON.stringify): plain notation from 1e-6 up to
// below 1e21 (1e20 is "100000000000000000000", 1e21 is "1e+21", 1e-7 is
// "1e-7"), -0 as "0"; non-finite doubles are written as null, as JSON has no
// form for them.
void append_number(std::string& out, std::int64_t n);
void append_number(std::string& out, std::uint64_t n);
void append_number(std::string& out, double d);

// Streaming compact writer for records: members appear in the order they are
// written. Commas and colons are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);

  Writer& string(std::string_view s);
  Writer& string(const char* s) { return string(std::string_view(s)); }
  Writer& string(const std::string& s) { return string(std::string_view(s)); }
  Writer& number(std::int64_t n);
  Writer& number(std::uint64_t n);
  Writer& number(double d);
  Writer& number(int n) { return number(static_cast<std::int64_t>(n)); }
  Writer& number(unsigned n) { return number(static_cast<std::uint64_t>(n)); }
  Writer& boolean(bool b);
  Writer& null();
  Writer& value(const Value& v);          // sorted form
  Writer& raw(std::string_view json_text);  // already valid compact JSON

  // Absent optionals are written as null.
  Writer& string(const std::optional<std::string>& s) { return s ? string(std::string_view(*s)) : null(); }
  Writer& number(const std::optional<std::uint64_t>& n) { return n ? number(*n) : null(); }

  // Convenience: key followed by a value.
  template <class V>
  Writer& member(std::string_view k, V&& v) {
    key(k);
    return write_one(std::forward<V>(v));
  }

 private:
  Writer& write_one(std::string_view s) { return string(s); }
  Writer& write_one(const char* s) { return string(std::string_view(s)); }
  Writer& write_one(const std::string& s) { return string(std::string_view(s)); }
  Writer& write_one(const std::optional<std::string>& s) { return string(s); }
  Writer& write_one(const std::optional<std::uint64_t>& n) { return number(n); }
  Writer& write_one(bool b) { return boolean(b); }
  Writer& write_one(std::int64_t n) { return number(n); }
  Writer& write_one(std::uint64_t n) { return number(n); }
  Writer& write_one(int n) { return number(static_cast<std::int64_t>(n)); }
  Writer& write_one(unsigned n) { return number(static_cast<std::uint64_t>(n)); }
  Writer& write_one(double d) { return number(d); }
  Writer& write_one(const Value& v) { return value(v); }
  Writer& write_one(std::nullptr_t) { return null(); }
  // Other integer types (long long, short, ...): exact, by signedness.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Writer& write_one(I n) {
    if constexpr (std::is_signed_v<I>) {
      return number(static_cast<std::int64_t>(n));
    } else {
      return number(static_cast<std::uint64_t>(n));
    }
  }

  void before_value();

  std::string& out_;
  // One entry per open container: true once it holds a member or element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace tavrix::json
