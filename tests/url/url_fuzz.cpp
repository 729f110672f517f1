// libFuzzer target: parsing never crashes, a parsed URL's serialisation
// parses back to itself (also against a fixed base), and the parser's fast
// path agrees with its full state machine.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parse_modes.hpp"
#include "tavrix/url/form_urlencoded.hpp"
#include "tavrix/url/url.hpp"

namespace {

void check_stable(const tavrix::url::Url& u) {
  auto again = tavrix::url::parse(u.href());
  if (!again.ok() || again->href() != u.href()) std::abort();
  // Re-parsing gives the same components, not only the same text.
  const tavrix::url::Url& v = *again;
  if (v.protocol() != u.protocol() || v.username() != u.username() || v.password() != u.password() ||
      v.host() != u.host() || v.hostname() != u.hostname() || v.port() != u.port() ||
      v.pathname() != u.pathname() || v.search() != u.search() || v.hash() != u.hash() ||
      v.has_query() != u.has_query() || v.has_fragment() != u.has_fragment() ||
      v.has_opaque_path() != u.has_opaque_path() || v.has_host() != u.has_host() || v.origin() != u.origin())
    std::abort();
  // Every accessor stays inside the serialisation.
  const std::string_view parts[] = {u.protocol(), u.username(), u.password(), u.host(), u.hostname(),
                                    u.port(),     u.pathname(), u.search(),   u.hash()};
  for (const auto part : parts) {
    if (!part.empty() && (part.data() < u.href().data() || part.data() + part.size() > u.href().data() + u.href().size()))
      std::abort();
  }
  (void)u.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const auto base = tavrix::url::parse("https://user:pass@example.com:8080/a/b/c?q#f");
  static const auto file_base = tavrix::url::parse("file:///C:/dir/file");
  auto u = tavrix::url::parse(input);
  auto full = tavrix::url::detail::parse_without_fast_path(input, nullptr);
  if (u.ok() != full.ok() || (u.ok() && (u->href() != full->href() || u->pathname() != full->pathname() ||
                                         u->host() != full->host() || u->search() != full->search())))
    std::abort();
  if (u.ok()) check_stable(*u);
  if (auto u = tavrix::url::parse(input, &*base); u.ok()) check_stable(*u);
  if (auto u = tavrix::url::parse(input, &*file_base); u.ok()) check_stable(*u);
  (void)tavrix::url::parse_form_urlencoded(input);
  return 0;
}
