/*
 * Builds the JSON error replies, {"error":{"code":...}}, that both the guard's refusals and the
 * relay send.
 */
#include "tavrix/host/proxy_api.hpp"

namespace tavrix::host {

json::Value error_body(std::string_view code) {
  return json::Value(json::Object{{"error", json::Object{{"code", code}}}});
}

ShimReply error_reply(std::uint16_t status, std::string_view code) { return ShimReply{status, error_body(code)}; }

}  // namespace tavrix::host
