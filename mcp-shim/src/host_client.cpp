/*
 * Carries tool requests to the loopback host over HTTP and turns what comes back into JSON-RPC
 * response text. The two answer functions sit on top and call HostClient, which picks the target,
 * secret and deadline and leaves the socket work to http_exchange. Failures travel upward as
 * values: an HttpError becomes a ListError or a ToolCallOutcome, and then a JSON-RPC error for the
 * list or a tool error inside a normal result for a call. The tool list cache is the state that
 * calls change and share, and its lock guards it.
 */
#include "tavrix/shim/host_client.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <limits>

#include "tavrix/shim/protocol.hpp"

namespace tavrix::shim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kUse = asio::use_awaitable;

// A refused connection, a reset and a malformed answer all count as unavailable; only the stream's
// expired timer is told apart.
HttpError classify(const beast::error_code& ec) {
  return ec == beast::error::timeout ? HttpError::timed_out : HttpError::unavailable;
}

}  // namespace

// `secret` is held by reference across every suspension, so the caller must keep the string alive
// until the task ends. HostClient does so by awaiting the task while its own config_ holds the
// secret.
Task<Result<HttpAnswer, HttpError>> http_exchange(
    std::uint16_t port, bool post, std::string target, const std::string& secret,
    std::string body, std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  // The deadline is a fixed point in time, so arming again before each step grants no extra time:
  // connecting, writing and reading share one budget.
  auto arm = [&] {
    if (deadline) stream.expires_at(*deadline);
    else stream.expires_never();
  };
  beast::error_code ec;

  arm();
  tcp::endpoint host(asio::ip::address_v4::loopback(), port);
  co_await stream.async_connect(host, asio::redirect_error(kUse, ec));
  if (ec) co_return err(classify(ec));
  // A request and its answer are one exchange each way; never hold a segment back.
  stream.socket().set_option(tcp::no_delay(true), ec);

  http::request<http::string_body> req(post ? http::verb::post : http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set("X-Tavrix-Session", secret);
  // One request per connection: nothing is ever retried on a stale one.
  req.set(http::field::connection, "close");
  if (post) {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
  }
  // Derives the Content-Length from the body, so it must run after the body is in place.
  req.prepare_payload();

  arm();
  co_await http::async_write(stream, req, asio::redirect_error(kUse, ec));
  if (ec) co_return err(classify(ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The host decides how large a tool's answer is; the default 8 MiB cap would cut it.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  arm();
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(kUse, ec));
  if (ec) co_return err(classify(ec));

  // The whole answer has been read by now, so a failed shutdown changes nothing and its error is
  // dropped.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  auto res = parser.release();
  co_return HttpAnswer{res.result_int(), std::move(res.body())};
}

HostClient::HostClient(ShimConfig config) : config_(std::move(config)) {}

Task<Result<std::vector<HostTool>, ListError>> HostClient::list_tools() {
  auto cache = co_await tool_cache_.lock();
  // The test asks whether a list was stored, not whether it has elements, so an empty list counts
  // as cached too.
  if (*cache) co_return copy_host_tools(**cache);
  auto answer = co_await http_exchange(config_.port, false, "/v1/tools", config_.secret, {}, std::nullopt);
  // Returning here leaves the cache unset, so a failure is not remembered and the next call asks
  // the host again.
  if (!answer || answer->status != 200) co_return err(ListError::host_unavailable);
  auto tools = parse_tool_list_body(answer->body);
  if (!tools) co_return err(ListError::host_unavailable);
  *cache = copy_host_tools(*tools);
  co_return std::move(*tools);
}

Task<ToolCallOutcome> HostClient::call_tool(std::string body,
                                            std::chrono::steady_clock::time_point deadline) {
  auto answer = co_await http_exchange(config_.port, true, "/v1/tool-calls", config_.secret,
                                       std::move(body), deadline);
  if (!answer) {
    // A timeout stays a separate outcome because the host may already have received the call and
    // be working on it.
    if (answer.error() == HttpError::timed_out) co_return ToolCallOutcome{ToolCallOutcome::TimedOut{}};
    co_return ToolCallOutcome{ToolCallOutcome::Failed{"host_unavailable"}};
  }
  co_return outcome_from_answer(answer->status, answer->body);
}

Task<std::string> answer_tools_list(HostClient& client, const json::Value& id) {
  auto tools = co_await client.list_tools();
  if (!tools) {
    co_return error_response(id, kServerError, "host_unavailable",
                             json::Value(json::Object{{"code", "host_unavailable"}}));
  }
  co_return success_response(id, tools_list_result(*tools));
}

Task<std::string> answer_tools_call(HostClient& client, const json::Value& id,
                                    const json::Value& params) {
  auto call = parse_call_params(params);
  if (!call) co_return error_response(id, kInvalidParams, "invalid_params");

  std::string arguments = to_json_text(call->arguments);
  // The limit applies to the compact text written above, not to the bytes the client sent, so
  // white space between members costs nothing. Exactly 262144 bytes still pass. Over the limit,
  // the host is not contacted.
  if (arguments.size() > kMaxArgumentBytes) {
    co_return success_response(id, result_from_outcome({ToolCallOutcome::Failed{"invalid_arguments"}}));
  }
  std::string body = tool_call_body(arguments, new_call_id(), call->name);
  // The clock starts once the body is built, so parsing and writing the arguments do not use up
  // the call's time.
  auto deadline = std::chrono::steady_clock::now() + client.call_timeout();
  ToolCallOutcome outcome = co_await client.call_tool(std::move(body), deadline);
  // Failed and timed-out calls also leave as a success response, with the failure described in the
  // result; only bad params give a JSON-RPC error.
  co_return success_response(id, result_from_outcome(outcome));
}

}  // namespace tavrix::shim
