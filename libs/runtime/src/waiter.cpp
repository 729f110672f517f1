#include "tavrix/runtime/detail/waiter.hpp"

#include <vector>

namespace tavrix::rt::detail {

WaitNode::~WaitNode() {
  std::shared_ptr<WaiterRegistry> reg;
  {
    std::lock_guard lk(m_);
    reg = std::move(reg_);
  }
  if (reg) reg->remove(this);
}

void WaitNode::arm(std::unique_ptr<Completion> c, std::shared_ptr<WaiterRegistry> reg) {
  std::lock_guard lk(m_);
  completion_ = std::move(c);
  reg_ = std::move(reg);
}

bool WaitNode::fire(boost::system::error_code ec) {
  // All under the node's lock: the shutdown that drops this node waits for
  // it, so the post reaches a context that is still whole.
  std::lock_guard lk(m_);
  if (done_) return false;
  done_ = true;
  auto c = std::move(completion_);
  if (c) c->post(ec);
  if (auto reg = std::move(reg_)) reg->remove(this);
  return true;
}

bool WaitNode::done() const {
  std::lock_guard lk(m_);
  return done_;
}

std::unique_ptr<WaitNode::Completion> WaitNode::abandon() {
  std::lock_guard lk(m_);
  done_ = true;
  reg_.reset();
  return std::move(completion_);
}

WaiterService::WaiterService(boost::asio::execution_context& ctx)
    : service(ctx), reg_(std::make_shared<WaiterRegistry>()) {}
WaiterService::~WaiterService() = default;

bool WaiterService::add(const NodePtr& n) {
  std::lock_guard lk(reg_->m);
  if (reg_->shut) return false;
  reg_->nodes.emplace(n.get(), n);
  return true;
}

void WaiterService::shutdown() {
  // Coroutines still suspended in a wait are dropped with their context.
  // Each node is taken under its own lock (after a fire in progress on
  // another thread), never under the register's. Their handlers are
  // destroyed outside every lock: that posts the frames' destruction to the
  // context, which its own shutdown then carries out.
  std::unordered_map<WaitNode*, std::weak_ptr<WaitNode>> nodes;
  {
    std::lock_guard lk(reg_->m);
    reg_->shut = true;
    nodes.swap(reg_->nodes);
  }
  std::vector<std::unique_ptr<WaitNode::Completion>> dropped;
  for (auto& [raw, weak] : nodes) {
    (void)raw;
    if (auto n = weak.lock()) dropped.push_back(n->abandon());
  }
  nodes.clear();
  dropped.clear();
}

Task<void> yield_to_loop() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted, "cancelled");
}

}  // namespace tavrix::rt::detail
