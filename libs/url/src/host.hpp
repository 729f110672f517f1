#pragma once
// The host parser: domains (through UTS #46), IPv4, IPv6 and opaque hosts.

#include <string>
#include <string_view>

namespace tavrix::url::detail {

// Parses `input` as a host and appends its serialisation to `out`. On failure
// returns false; `out` may then hold a partial host and must be discarded.
bool parse_host(std::string_view input, bool is_opaque, std::string& out);

// Domain to ASCII with beStrict false, for a percent-decoded domain of valid
// UTF-8; appends the ASCII result to `out`.
bool domain_to_ascii(std::string_view domain, std::string& out);

}  // namespace tavrix::url::detail
