#pragma once
// What one sign-in produces: the ID token with its state, or an error text.

#include <boost/json/value.hpp>

#include <string>
#include <variant>

namespace tavrix::oauth {

struct OauthResult {
  std::string id_token;  // exactly as the redirect carried it; never decoded
  std::string state;

  friend bool operator==(const OauthResult&, const OauthResult&) = default;
};

// {"id_token": ..., "state": ...}, in this order.
boost::json::value to_json(const OauthResult& r);

// An error text: "cancelled", "access_denied" or "oauth_error:" + the
// redirect's error value.
struct OauthError {
  std::string text;

  friend bool operator==(const OauthError&, const OauthError&) = default;
};

using OauthOutcome = std::variant<OauthResult, OauthError>;

}  // namespace tavrix::oauth
