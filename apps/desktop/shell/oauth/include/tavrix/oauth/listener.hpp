#pragma once
// The loopback receiver of one sign-in session: a non-blocking accept loop on
// its own thread and one thread per accepted connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "tavrix/oauth/config.hpp"
#include "tavrix/oauth/http.hpp"
#include "tavrix/oauth/session.hpp"
#include "tavrix/oauth/socket.hpp"

namespace tavrix::oauth {

inline constexpr std::string_view kAcceptThreadName = "tavrix-google-oauth";
inline constexpr std::string_view kClientThreadName = "tavrix-google-oauth-client";

struct ListenerTiming {
  std::chrono::milliseconds accept_pause{25};
  std::chrono::milliseconds io_timeout{5000};
  std::chrono::milliseconds drain_time{250};
};

ListenerTiming timing_of(const OauthConfig& config) noexcept;

struct OauthListener {
  // IPv4 loopback first, then IPv6 loopback when there is one; all
  // non-blocking, all on the session's port.
  std::vector<net::Socket> sockets;
  std::shared_ptr<OauthSession> session;
  ListenerTiming timing;
};

struct OauthConnection {
  net::Socket stream;
  std::shared_ptr<OauthSession> session;
  std::uint16_t port;
  ListenerTiming timing;
};

// The answer's bytes (format_oauth_response) on the stream; stops at the
// first failing write and returns its error.
Result<void, net::IoError> write_oauth_response(net::Socket& stream, std::uint16_t status,
                                                std::string_view content_type, std::string_view body,
                                                const std::vector<HttpHeader>& extra = {});

// Runs until the session is closed, then closes the listening sockets.
void run_oauth_listener(OauthListener listener);

// Answers one request and closes the connection.
void serve_oauth_connection(OauthConnection connection);

}  // namespace tavrix::oauth
