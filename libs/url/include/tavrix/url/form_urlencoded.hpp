#pragma once
// The application/x-www-form-urlencoded parser of the URL Standard.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrix::url {

// Name/value pairs in order: "+" is a space, percent escapes are decoded,
// invalid UTF-8 is replaced by U+FFFD; empty sequences between "&" are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

}  // namespace tavrix::url
