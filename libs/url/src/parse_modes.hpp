#pragma once
// The parser without its fast path for plain absolute URLs, so that tests can
// hold the two to the same results.

#include <string_view>

#include "tavrix/url/url.hpp"

namespace tavrix::url::detail {

Result<Url, ParseError> parse_without_fast_path(std::string_view input, const Url* base);

}  // namespace tavrix::url::detail
