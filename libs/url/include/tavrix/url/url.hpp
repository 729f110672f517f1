#pragma once
// A URL parsed by the WHATWG URL Standard's basic URL parser. The URL keeps
// its serialisation (href) as one string and the components as offsets into
// it, so every accessor is a view and parsing allocates once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrix/common/result.hpp"

namespace tavrix::url {

enum class ParseError { failure };  // the URL Standard's one failure
std::string_view to_text(ParseError) noexcept;  // "invalid URL"

namespace detail {
class Parser;
}

class Url {
 public:
  std::string_view href() const noexcept { return href_; }  // the serialisation
  std::string origin() const;                          // tuple origin serialised, or "null"
  std::string_view protocol() const noexcept;          // "https:"
  std::string_view scheme() const noexcept;            // "https"
  bool is_special() const noexcept { return special_; }
  std::string_view username() const noexcept;
  std::string_view password() const noexcept;
  std::string_view host() const noexcept;              // with ":port" when non-default
  std::string_view hostname() const noexcept;          // IPv6 in brackets
  std::string_view port() const noexcept;              // "" when default or none
  std::optional<std::uint16_t> port_number() const noexcept;
  std::string_view pathname() const noexcept;
  std::string_view search() const noexcept;            // "" or "?..."
  std::string_view query() const noexcept;             // without "?"; empty when none (see has_query)
  bool has_query() const noexcept { return has_query_; }
  std::string_view hash() const noexcept;              // "" or "#..."
  std::string_view fragment() const noexcept;          // without "#"; empty when none
  bool has_fragment() const noexcept { return has_fragment_; }
  bool has_host() const noexcept { return has_host_; }  // false when the host is null
  bool has_opaque_path() const noexcept { return opaque_path_; }

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  friend class detail::Parser;
  Url() = default;

  // href_ = scheme ":" ["//" [username [":" password] "@"] hostname [":" port]]
  //         ["/."] path ["?" query] ["#" fragment]
  std::string href_;
  std::uint32_t scheme_end_ = 0;    // index of the ":" after the scheme
  std::uint32_t username_end_ = 0;  // username is [scheme_end_ + 3, username_end_)
  std::uint32_t host_begin_ = 0;    // hostname is [host_begin_, host_end_)
  std::uint32_t host_end_ = 0;
  std::uint32_t path_begin_ = 0;    // pathname start (after a "/." guard)
  std::uint32_t query_begin_ = 0;   // index of "?", or fragment_begin_ when no query
  std::uint32_t fragment_begin_ = 0;  // index of "#", or href_.size() when no fragment
  std::uint16_t port_ = 0;
  bool has_port_ = false;
  bool has_host_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool special_ = false;
  bool opaque_path_ = false;
};

// The basic URL parser, without or with a base URL.
Result<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

}  // namespace tavrix::url
