#pragma once
// Version-4 UUIDs: generation from the secure source, the 36-character
// lower-case hyphenated form, and parsing of the usual text forms.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrix {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lower case.
  std::string to_string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A random version-4 UUID. The secure source failing is a broken invariant of
// the machine: the program stops.
Uuid new_uuid_v4();

// Accepts hyphenated (36), 32 hex digits, braced {…}, and urn:uuid: forms, in
// any letter case. Anything else gives nullopt.
std::optional<Uuid> parse_uuid(std::string_view text) noexcept;

}  // namespace tavrix

template <>
struct std::hash<tavrix::Uuid> {
  std::size_t operator()(const tavrix::Uuid& u) const noexcept;
};
