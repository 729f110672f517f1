/*
 * Accepts loopback connections until the sign-in session closes, and gives each one a detached
 * thread that answers a single request. run_oauth_listener polls the sockets, while
 * serve_oauth_connection prepares the stream and leaves the rest to Exchange. Exchange reads the
 * head, then the body, then routes: one route returns the page, the other checks the posted
 * fragment and its state before delivering the outcome. The shared OauthSession links the threads,
 * since a delivery closes it and the accept loop then stops at its next check.
 */
#include "tavrix/oauth/listener.hpp"

#include <optional>
#include <string>
#include <thread>

#include "tavrix/common/utf8.hpp"
#include "tavrix/oauth/fragment.hpp"
#include "tavrix/oauth/http.hpp"
#include "tavrix/oauth/page.hpp"

namespace tavrix::oauth {

namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

HttpRejection io_rejection(net::IoError e) noexcept {
  return HttpRejection{static_cast<std::uint16_t>(e == net::IoError::timed_out ? 408 : 400), kRejectedText};
}

class Exchange {
 public:
  explicit Exchange(OauthConnection& c) : c_(c) {}

  void serve() {
    auto answer = handle();
    send(answer);
  }

 private:
  // The texts are views, so whatever they point to must outlive the send.
  struct Answer {
    std::uint16_t status;
    std::string_view content_type;
    std::string_view body;
    std::vector<HttpHeader> extra;
  };

  static Answer text(HttpRejection r) { return Answer{r.status, kTextPlain, r.text, {}}; }

  // Appends one read of at most `want` bytes; a time-out is 408, any other
  // failure or the end of the stream 400.
  std::optional<HttpRejection> read_more(std::string& into, std::size_t want) {
    const std::size_t old = into.size();
    // The string is grown first and cut back to the bytes received. After a failure the padding
    // stays in it, so callers must not use the content then.
    into.resize(old + want);
    auto n = net::receive(c_.stream, std::span<char>(into.data() + old, want));
    if (!n) return io_rejection(n.error());
    if (*n == 0) return HttpRejection{400, kRejectedText};
    into.resize(old + *n);
    return std::nullopt;
  }

  Answer handle() {
    std::string buffer;
    std::size_t head_end = 0;
    for (;;) {
      if (buffer.size() >= 4) {
        if (auto end = find_head_end(buffer)) {
          head_end = *end;
          break;
        }
        // The search above runs first, so a head that ends exactly at byte 8192 is still accepted.
        // This check also keeps the next read from asking for 0 bytes.
        if (buffer.size() >= kMaxHeadBytes) return text({431, kRejectedText});
      }
      if (auto failed = read_more(buffer, std::min(kHeadReadBytes, kMaxHeadBytes - buffer.size()))) {
        return text(*failed);
      }
    }

    auto head = parse_request_head(std::string_view(buffer).substr(0, head_end));
    if (!head) return text(head.error());

    const std::size_t length = static_cast<std::size_t>(head->content_length);
    // The last head read may already hold the start of the body, or all of it.
    std::string body = buffer.substr(head_end + 4);
    if (body.size() > length) {
      body.resize(length);
      unread_ = true;  // surplus bytes were sent that nobody reads
    }
    while (body.size() < length) {
      if (auto failed = read_more(body, std::min(kBodyReadBytes, length - body.size()))) return text(*failed);
    }
    // Set before routing, so a 403, 404 or 405 is sent without the drain unless surplus bytes
    // arrived.
    whole_ = true;

    auto routed = route_request(*head, c_.port);
    if (!routed) return text(routed.error());

    if (routed->route == OauthRoute::page) {
      return Answer{200, "text/html; charset=utf-8", sign_in_page(),
                    {{"Cache-Control", "no-store"},
                     {"Referrer-Policy", "no-referrer"},
                     {"Content-Security-Policy", kPageContentSecurityPolicy}}};
    }

    constexpr HttpRejection kInvalid{400, "Invalid fragment."};
    if (!utf8::is_valid(body)) return text(kInvalid);
    auto callback = parse_oauth_fragment(body);
    if (!callback) return text({callback.error(), kInvalid.text});
    // The state is checked before delivery, so a post with a wrong state leaves the session open
    // for the right one.
    if (!states_equal(callback->state, c_.session->state)) return text({400, "State mismatch."});
    // An error outcome is delivered like a token and also answers 204. A later post with the right
    // state gets 410.
    if (!deliver_oauth_result(*c_.session, std::move(callback->outcome))) {
      return text({410, "Session closed."});
    }
    return Answer{204, kTextPlain, "", {}};
  }

  void send(const Answer& a) {
    // A failed write is not reported: the connection ends either way.
    (void)write_oauth_response(c_.stream, a.status, a.content_type, a.body, a.extra);
    if (!whole_ || unread_) net::shutdown_and_drain(c_.stream, c_.timing.drain_time);
  }

  OauthConnection& c_;
  bool whole_ = false;
  bool unread_ = false;
};

}  // namespace

Result<void, net::IoError> write_oauth_response(net::Socket& stream, std::uint16_t status,
                                                std::string_view content_type, std::string_view body,
                                                const std::vector<HttpHeader>& extra) {
  return net::send_all(stream, format_oauth_response(status, content_type, body, extra));
}

ListenerTiming timing_of(const OauthConfig& config) noexcept {
  return ListenerTiming{config.accept_pause, config.io_timeout, config.drain_time};
}

void serve_oauth_connection(OauthConnection connection) {
  // Exchange expects reads that block up to the time-out. If the mode cannot be set, the
  // connection closes unanswered when its Socket is destroyed.
  if (!net::set_nonblocking(connection.stream, false)) return;
  net::set_timeouts(connection.stream, connection.timing.io_timeout, connection.timing.io_timeout);
  Exchange(connection).serve();
}

void run_oauth_listener(OauthListener listener) {
  for (;;) {
    // An unusable flags lock counts as closed, so the loop also ends then. Returning destroys the
    // listener and with it the listening sockets.
    if (is_oauth_session_closed(*listener.session)) return;
    bool accepted = false;
    for (const auto& socket : listener.sockets) {
      // One attempt per socket in each pass, so a busy IPv4 socket cannot starve the IPv6 one.
      if (auto stream = net::try_accept(socket)) {
        accepted = true;
        // std::function needs a copyable callable and a Socket can only be moved, so the
        // connection travels behind a shared_ptr.
        auto conn = std::make_shared<OauthConnection>(
            OauthConnection{std::move(*stream), listener.session, listener.session->port, listener.timing});
        // Without a thread the connection is closed unanswered when `conn` goes.
        (void)net::start_detached_thread(kClientThreadName, [conn]() mutable {
          serve_oauth_connection(std::move(*conn));
        });
      }
      if (is_oauth_session_closed(*listener.session)) return;
    }
    // After a pass that accepted something the next one starts at once, so waiting connections are
    // not delayed. When idle, a close is noticed after about one pause, 25 ms by default.
    if (!accepted) std::this_thread::sleep_for(listener.timing.accept_pause);
  }
}

}  // namespace tavrix::oauth
