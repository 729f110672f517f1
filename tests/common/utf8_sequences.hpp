#pragma once
// Byte sequences around every way UTF-8 goes wrong: each lead byte class
// followed by up to three bytes from the boundaries of the continuation
// ranges (and ASCII after them). The fast scans must judge each exactly as
// the full decoder does.

#include <string>
#include <vector>

namespace tavrix::test {

inline std::vector<std::string> utf8_edge_sequences() {
  static const unsigned char kLeads[] = {0x80, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                         0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  static const unsigned char kNext[] = {'A', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xFF};
  std::vector<std::string> out;
  for (unsigned char lead : kLeads) {
    out.emplace_back(1, static_cast<char>(lead));
    for (unsigned char a : kNext) {
      const std::string two = {static_cast<char>(lead), static_cast<char>(a)};
      out.push_back(two);
      for (unsigned char b : kNext) {
        const std::string three = two + static_cast<char>(b);
        out.push_back(three);
        for (unsigned char c : kNext) out.push_back(three + static_cast<char>(c));
      }
    }
  }
  return out;
}

}  // namespace tavrix::test
