// Domain to ASCII through ICU's UTS #46 processing: non-transitional, Bidi and
// ContextJ checks on, no STD3 rules, and the length and hyphen checks that the
// URL Standard turns off (CheckHyphens and VerifyDnsLength false) ignored.

#include <unicode/uidna.h>

#include <array>

#include "host.hpp"

namespace tavrix::url::detail {
namespace {

constexpr std::uint32_t kIgnoredErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The UTS #46 object is immutable after creation and safe to share between
// threads; one is made for the process on first use.
const UIDNA* uts46() {
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                            UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    return U_FAILURE(status) ? nullptr : idna;
  }();
  return instance;
}

}  // namespace

bool domain_to_ascii(std::string_view domain, std::string& out) {
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > 0x7FFFFFFF / 4) return false;
  std::array<char, 256> stack;
  std::string heap;
  char* dest = stack.data();
  int32_t capacity = static_cast<int32_t>(stack.size());
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                                  dest, capacity, &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      heap.resize(static_cast<std::size_t>(length));
      dest = heap.data();
      capacity = length;
      continue;
    }
    if (U_FAILURE(status)) return false;
    if ((info.errors & ~kIgnoredErrors) != 0) return false;
    if (length == 0) return false;
    out.append(dest, static_cast<std::size_t>(length));
    return true;
  }
  return false;
}

}  // namespace tavrix::url::detail
