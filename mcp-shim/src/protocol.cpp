/*
 * Reads one line of JSON-RPC into a request, a notification or a ready-made error response, and
 * writes the response texts. parse_message checks in stages, first syntax, then object shape, then
 * method, and each refusal already holds the text to send back. The error helpers all end in
 * error_response, so the layout of an error is set in one place. The functions share no state and
 * can be called in any order.
 */
#include "tavrix/shim/protocol.hpp"

#include "tavrix/common/unicode.hpp"

namespace tavrix::shim {

namespace {

std::string invalid_request(const json::Value& id) {
  return error_response(id, kInvalidRequest, "Invalid Request");
}

// Strict JSON text, but a member given twice keeps its last value: a message
// is a dynamic value, not a record, so only its syntax is refused.
Result<json::Value, json::ReadError> read_message_value(std::string_view text) {
  // For example, {"id":1,"id":2} fails here as a duplicate and is then read again with id 2.
  auto parsed = json::read_strict(text);
  // The strict reader reports duplicates only once the text passed every other
  // check, so the lenient reader gives the same value with the last member.
  if (!parsed && parsed.error() == json::ReadError::duplicate_member) return json::read_lenient(text);
  return parsed;
}

}  // namespace

std::string to_json_text(const json::Value& v) { return json::write_sorted(v); }

std::string success_response(const json::Value& id, const json::Value& result) {
  std::string out;
  json::Writer w(out);
  // The chain of calls fixes the order of the members in the text, so a new member must be added
  // at its sorted place.
  w.begin_object().member("id", id).member("jsonrpc", "2.0").member("result", result).end_object();
  return out;
}

std::string error_response(const json::Value& id, std::int64_t code, std::string_view message,
                           const std::optional<json::Value>& data) {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("error").begin_object().member("code", code);
  // Without data the member is left out altogether, not written as null.
  if (data) w.member("data", *data);
  w.member("message", message).end_object();
  w.member("id", id).member("jsonrpc", "2.0").end_object();
  return out;
}

std::string method_not_found(const json::Value& id, std::string_view method) {
  std::string message = "Method not found: ";
  message.append(method);
  return error_response(id, kMethodNotFound, message);
}

std::string request_too_large_response() {
  // The id is null because the overlong line is never parsed, so the sender's id is unknown.
  return error_response(nullptr, kInvalidRequest, "request_too_large");
}

IncomingMessage parse_message(std::string_view line) {
  auto parsed = read_message_value(unicode::trim_white_space(line));
  if (!parsed) return Invalid{error_response(nullptr, kParseError, "Parse error")};
  const json::Object* obj = parsed->if_object();
  // A top-level array ends here too, so a batch gets one Invalid Request answer.
  if (obj == nullptr) return Invalid{invalid_request(nullptr)};

  const json::Value* id = obj->if_contains("id");
  const json::Value* method = obj->if_contains("method");
  if (method == nullptr || !method->is_string()) {
    // The id is echoed as it came, whatever its type, so that the client can match the error to
    // its message.
    return Invalid{invalid_request(id ? *id : json::Value(nullptr))};
  }
  const json::Value* params = obj->if_contains("params");
  std::string name(method->get_string());
  json::Value p = params ? *params : json::Value(nullptr);
  // The presence of the member decides, not its value: "id": null still makes a Request that gets
  // an answer. Missing params become null, and their type is left to the method that uses them.
  if (id) return Request{*id, std::move(name), std::move(p)};
  return Notification{std::move(name), std::move(p)};
}

json::Value initialize_result(const json::Value& params) {
  std::string_view version = "2025-06-18";
  if (const json::Object* obj = params.if_object()) {
    if (const json::Value* v = obj->if_contains("protocolVersion"); v && v->is_string()) {
      std::string_view asked = v->get_string();
      // A listed version is echoed back; another one, such as "2025-01-01", gets "2025-06-18"
      // instead. `asked` points into `params`, which outlives its use below.
      if (asked == "2024-11-05" || asked == "2025-03-26" || asked == "2025-06-18") version = asked;
    }
  }
  json::Object result;
  result["capabilities"] = json::Object{{"tools", json::Object{}}};
  result["protocolVersion"] = version;
  result["serverInfo"] = json::Object{{"name", "tavrix"}, {"version", "0.1.0"}};
  return result;
}

}  // namespace tavrix::shim
