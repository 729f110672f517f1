/*
 * Turns the posted text into a state with either a token or an error, and compares states without
 * stopping at the first difference.
 */
#include "tavrix/oauth/fragment.hpp"

#include <optional>

#include "tavrix/url/form_urlencoded.hpp"
#include "tavrix/url/url.hpp"

namespace tavrix::oauth {

Result<OauthCallback, std::uint16_t> parse_oauth_fragment(std::string_view text) {
  std::string input = "http://localhost/?";
  input.append(text);
  // A "#" in the text starts the URL's own fragment, which is not read.
  auto url = url::parse(input);
  if (!url) return err(std::uint16_t{400});

  std::optional<std::string> id_token, state, error;
  for (auto& [name, value] : url::parse_form_urlencoded(url->query())) {
    std::optional<std::string>* slot = name == "id_token" ? &id_token
                                       : name == "state"  ? &state
                                       : name == "error"  ? &error
                                                          : nullptr;
    if (slot == nullptr) continue;
    // A repeated known name is refused even when both values are equal; other names may repeat.
    if (slot->has_value()) return err(std::uint16_t{400});
    *slot = std::move(value);
  }
  if (!state || state->empty()) return err(std::uint16_t{400});
  if (error) {
    // An error wins over any id_token beside it: error=server_error gives
    // "oauth_error:server_error".
    OauthError e{*error == "access_denied" ? std::string("access_denied") : "oauth_error:" + *error};
    return OauthCallback{std::move(*state), std::move(e)};
  }
  if (!id_token || id_token->empty()) return err(std::uint16_t{400});
  // The state is copied here because the next line moves it into the callback.
  OauthResult result{std::move(*id_token), *state};
  return OauthCallback{std::move(*state), std::move(result)};
}

bool states_equal(std::string_view a, std::string_view b) noexcept {
  const std::size_t longer = a.size() > b.size() ? a.size() : b.size();
  // size_t wide: a one-byte accumulator would let a length difference of 256
  // vanish.
  std::size_t acc = a.size() ^ b.size();
  for (std::size_t i = 0; i < longer; ++i) {
    // Beyond the shorter text a missing byte counts as 0. For "ab" and "abc" the accumulator
    // starts at 2 ^ 3 = 1, and since bits are only added, the result stays false.
    const auto x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0u;
    const auto y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    acc |= static_cast<std::size_t>(x ^ y);
  }
  return acc == 0;
}

}  // namespace tavrix::oauth
