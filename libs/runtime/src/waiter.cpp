#include "tavrix/runtime/detail/waiter.hpp"

#include <vector>

namespace tavrix::rt::detail {

WaitNode::~WaitNode() {
  WaiterService* svc = nullptr;
  {
    std::lock_guard lk(m_);
    svc = std::exchange(svc_, nullptr);
  }
  if (svc) svc->remove(this);
}

void WaitNode::arm(std::unique_ptr<Completion> c, WaiterService* svc) {
  std::lock_guard lk(m_);
  completion_ = std::move(c);
  svc_ = svc;
}

bool WaitNode::fire(boost::system::error_code ec) {
  std::unique_ptr<Completion> c;
  WaiterService* svc = nullptr;
  {
    std::lock_guard lk(m_);
    if (done_) return false;
    done_ = true;
    c = std::move(completion_);
    svc = std::exchange(svc_, nullptr);
  }
  if (svc) svc->remove(this);
  if (c) c->post(ec);
  return true;
}

bool WaitNode::done() const {
  std::lock_guard lk(m_);
  return done_;
}

std::unique_ptr<WaitNode::Completion> WaitNode::abandon() {
  std::lock_guard lk(m_);
  done_ = true;
  svc_ = nullptr;
  return std::move(completion_);
}

WaiterService::WaiterService(boost::asio::execution_context& ctx) : service(ctx) {}
WaiterService::~WaiterService() = default;

bool WaiterService::add(const NodePtr& n) {
  std::lock_guard lk(m_);
  if (shut_) return false;
  nodes_.emplace(n.get(), n);
  return true;
}

void WaiterService::remove(WaitNode* n) {
  std::lock_guard lk(m_);
  nodes_.erase(n);
}

void WaiterService::shutdown() {
  // Coroutines still suspended in a wait are dropped with their context.
  // Their handlers are destroyed outside our lock: that posts the frames'
  // destruction to the context, which its own shutdown then carries out.
  std::vector<std::unique_ptr<WaitNode::Completion>> dropped;
  {
    std::lock_guard lk(m_);
    shut_ = true;
    for (auto& [raw, weak] : nodes_) {
      (void)raw;
      if (auto n = weak.lock()) dropped.push_back(n->abandon());
    }
    nodes_.clear();
  }
  dropped.clear();
}

void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted, "cancelled");
}

}  // namespace tavrix::rt::detail
