#include "tavrix/url/url.hpp"

namespace tavrix::url {

std::string_view Url::protocol() const noexcept { return std::string_view(href_).substr(0, scheme_end_ + 1); }

std::string_view Url::scheme() const noexcept { return std::string_view(href_).substr(0, scheme_end_); }

std::string_view Url::username() const noexcept {
  if (!has_host_) return {};
  return std::string_view(href_).substr(scheme_end_ + 3, username_end_ - (scheme_end_ + 3));
}

std::string_view Url::password() const noexcept {
  // Without a password the host starts at username_end_, or one past it when just "@" lies
  // between. In the example above 12 > 10, so the slice starts at 10 and has length 12 - 1 - 10 =
  // 1, "p".
  if (!has_host_ || host_begin_ <= username_end_ + 1) return {};
  return std::string_view(href_).substr(username_end_ + 1, host_begin_ - 1 - (username_end_ + 1));
}

std::string_view Url::host() const noexcept {
  if (!has_host_) return {};
  return std::string_view(href_).substr(host_begin_, path_begin_ - host_begin_);
}

std::string_view Url::hostname() const noexcept {
  return std::string_view(href_).substr(host_begin_, host_end_ - host_begin_);
}

std::string_view Url::port() const noexcept {
  if (!has_port_) return {};
  return std::string_view(href_).substr(host_end_ + 1, path_begin_ - (host_end_ + 1));
}

std::optional<std::uint16_t> Url::port_number() const noexcept {
  if (!has_port_) return std::nullopt;
  return port_;
}

std::string_view Url::pathname() const noexcept {
  return std::string_view(href_).substr(path_begin_, query_begin_ - path_begin_);
}

std::string_view Url::search() const noexcept {
  // Length 0 is no query and length 1 a lone "?"; both give an empty view here.
  if (fragment_begin_ - query_begin_ <= 1) return {};
  return std::string_view(href_).substr(query_begin_, fragment_begin_ - query_begin_);
}

std::string_view Url::query() const noexcept {
  if (!has_query_) return {};
  return std::string_view(href_).substr(query_begin_ + 1, fragment_begin_ - query_begin_ - 1);
}

std::string_view Url::hash() const noexcept {
  if (href_.size() - fragment_begin_ <= 1) return {};
  return std::string_view(href_).substr(fragment_begin_);
}

std::string_view Url::fragment() const noexcept {
  if (!has_fragment_) return {};
  return std::string_view(href_).substr(fragment_begin_ + 1);
}

std::string Url::origin() const {
  const std::string_view s = scheme();
  if (s == "blob") {
    // A blob URL's origin is that of the http(s) URL in its path.
    auto inner = parse(pathname());
    // An inner blob URL fails this test, so the recursion goes one level deep at most.
    if (inner.ok() && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
    return "null";
  }
  if (!special_ || s == "file") return "null";
  std::string out;
  out.reserve(path_begin_);
  out.append(s);
  out.append("://");
  out.append(host());
  return out;
}

}  // namespace tavrix::url
