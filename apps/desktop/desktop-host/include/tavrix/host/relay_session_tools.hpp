#pragma once
// The product's tool side of a session, for its driver: the session's relay
// (the turn gate) and its loopback host (stopped at the end, its secret file
// removed).

#include <chrono>
#include <memory>

#include "tavrix/host/proxy_server.hpp"
#include "tavrix/host/relay.hpp"
#include "tavrix/host/session_tools.hpp"

namespace tavrix::host {

inline constexpr std::chrono::seconds kProxyStopGrace{2};

class RelaySessionTools final : public SessionTools {
 public:
  RelaySessionTools(std::shared_ptr<ToolRelay> relay, ProxyHandle proxy,
                    std::chrono::steady_clock::duration grace = kProxyStopGrace)
      : relay_(std::move(relay)), proxy_(std::move(proxy)), grace_(grace) {}

  void begin_turn(const Uuid& turn_id) override { relay_->begin_turn(turn_id); }
  void end_turn() override { relay_->end_turn(); }
  // The requests being answered may finish within the grace time; then the
  // host is aborted and every connection has unwound before this returns.
  rt::Task<void> stop() override;

  const std::shared_ptr<ToolRelay>& relay() const { return relay_; }
  const ProxyHandle& proxy() const { return proxy_; }

 private:
  std::shared_ptr<ToolRelay> relay_;
  ProxyHandle proxy_;
  std::chrono::steady_clock::duration grace_;
};

}  // namespace tavrix::host
