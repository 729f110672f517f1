// The three sign-in commands over the registered OauthState.

#include <boost/json/object.hpp>

#include <exception>

#include "tavrix/oauth/commands.hpp"
#include "tavrix/oauth/listener.hpp"
#include "tavrix/oauth/session_id.hpp"
#include "tavrix/oauth/socket.hpp"

namespace tavrix::oauth {

namespace {

constexpr std::string_view kUnavailable = "oauth_state_unavailable";
constexpr std::string_view kMismatch = "session_mismatch";

CommandReply reject(std::string_view text) { return err(std::string(text)); }

struct BoundSockets {
  std::vector<net::Socket> sockets;
  std::uint16_t port = 0;
};

// The first port of the range that binds on 127.0.0.1; ::1 beside it when
// the machine has IPv6.
std::optional<BoundSockets> bind_oauth_listeners(const std::vector<std::uint16_t>& ports) {
  for (const std::uint16_t wanted : ports) {
    auto v4 = net::listen_loopback(net::Family::v4, wanted);
    if (!v4) continue;
    const auto port = net::local_port(*v4);
    if (!port || !net::set_nonblocking(*v4, true)) continue;

    BoundSockets out;
    out.port = *port;
    auto v6 = net::listen_loopback(net::Family::v6, *port);
    if (v6) {
      if (net::set_nonblocking(*v6, true)) {
        out.sockets.push_back(std::move(*v4));
        out.sockets.push_back(std::move(*v6));
        return out;
      }
    } else if (v6.error() == net::BindError::in_use) {
      // Somebody else holds ::1 on this port and would receive the
      // browser's redirect (localhost often resolves to ::1 first), token
      // included: the port counts as busy.
      continue;
    }
    out.sockets.push_back(std::move(*v4));
    return out;
  }
  return std::nullopt;
}

}  // namespace

boost::json::value to_json(const OauthListenResponse& r) {
  boost::json::object o;
  o["port"] = r.port;
  o["session"] = r.session;
  return o;
}

std::chrono::seconds oauth_wait_limit(const OauthConfig& config,
                                      std::optional<std::uint64_t> timeout_secs) noexcept {
  if (!timeout_secs) return config.default_wait;
  const auto cap = static_cast<std::uint64_t>(config.max_wait.count());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*timeout_secs, cap)));
}

CommandReply desktop_oauth_listen(OauthState& state, std::string state_text) {
  std::shared_ptr<OauthSession> session;
  std::vector<net::Socket> sockets;
  {
    auto slot = state.slot.lock();
    if (!slot.usable()) return reject(kUnavailable);

    // The replaced sign-in's waiter hears "cancelled"; the slot stays empty
    // if anything below fails.
    if (auto previous = std::move(*slot)) {
      slot->reset();
      cancel_oauth_session(*previous);
    }

    auto bound = bind_oauth_listeners(state.config.ports);
    if (!bound) return reject("no_free_port");

    auto id = new_oauth_session_id(state_text);
    session = std::make_shared<OauthSession>(std::move(id), std::move(state_text), bound->port);
    sockets = std::move(bound->sockets);
    *slot = session;
  }

  auto listener =
      std::make_shared<OauthListener>(OauthListener{std::move(sockets), session, timing_of(state.config)});
  // When the thread cannot start, the listener (and its sockets) goes with
  // the never-run lambda.
  auto started = net::start_detached_thread(kAcceptThreadName, [listener]() mutable {
    run_oauth_listener(std::move(*listener));
  });
  if (!started) {
    close_oauth_session(*session);
    release_oauth_session(state, *session);
    return err("oauth_listener_failed: " + started.error());
  }

  return to_json(OauthListenResponse{session->port, session->session});
}

OauthOutcome wait_oauth_result(OauthSession& session, std::chrono::seconds limit) {
  std::optional<OutcomeReceiver> rx;
  {
    auto slot = session.result_rx.lock();
    if (!slot.usable() || !slot->has_value()) return OauthError{std::string(kMismatch)};
    rx = std::move(*slot);
    slot->reset();
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (auto message = rx->receive_until(deadline)) return std::move(*message);
  close_oauth_session(session);
  return OauthError{"timeout"};
}

CommandReply desktop_oauth_wait(OauthState& state, std::string session_id,
                                std::optional<std::uint64_t> timeout_secs) {
  std::shared_ptr<OauthSession> session;
  {
    auto slot = state.slot.lock();
    if (!slot.usable()) return reject(kUnavailable);
    if (!*slot || (*slot)->session != session_id) return reject(kMismatch);
    session = *slot;
  }
  OauthOutcome outcome;
  try {
    outcome = wait_oauth_result(*session, oauth_wait_limit(state.config, timeout_secs));
  } catch (const std::exception&) {
    // The wait did not run to its end: no outcome is known, and the slot is
    // left as it is.
    return reject("cancelled");
  }
  release_oauth_session(state, *session);
  if (auto* result = std::get_if<OauthResult>(&outcome)) return to_json(*result);
  return err(std::move(std::get<OauthError>(outcome).text));
}

CommandReply desktop_oauth_cancel(OauthState& state, std::string_view session_id) {
  std::shared_ptr<OauthSession> session;
  {
    auto slot = state.slot.lock();
    if (!slot.usable()) return reject(kUnavailable);
    if (!*slot || (*slot)->session != session_id) return reject(kMismatch);
    session = std::move(*slot);
    slot->reset();
  }
  cancel_oauth_session(*session);
  return boost::json::value(nullptr);
}

}  // namespace tavrix::oauth
