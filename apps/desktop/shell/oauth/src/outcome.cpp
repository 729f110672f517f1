/*
 * Turns a sign-in result into a JSON object holding its ID token and state.
 */
#include "tavrix/oauth/outcome.hpp"

#include <boost/json/object.hpp>

namespace tavrix::oauth {

boost::json::value to_json(const OauthResult& r) {
  boost::json::object o;
  o["id_token"] = r.id_token;
  o["state"] = r.state;
  return o;
}

}  // namespace tavrix::oauth
