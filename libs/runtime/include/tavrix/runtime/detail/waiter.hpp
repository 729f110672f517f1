#pragma once
// The one suspension mechanism behind every primitive of this kit.
//
// A waiting coroutine is represented by a WaitNode that the primitive keeps in
// its waiter list under its own lock. Whoever satisfies the wait calls
// fire(); the first fire wins, later ones are no-ops, so a cancelled node
// left in a list is harmless (wakers skip nodes whose fire() fails). The
// completion is always posted to the waiter's own executor, so a send from a
// foreign thread resumes the receiver on its loop. Each wait installs a
// per-operation cancellation handler that fires the node with
// operation_aborted. Nodes are registered with a service of the waiter's
// execution context, which drops still-suspended coroutines when the context
// is destroyed (their frames would otherwise outlive it).
//
// Teardown: a fire posts under the node's lock, and the service's shutdown
// takes each node's lock to drop it, so a fire already under way on another
// thread finishes its post while the context is whole, and a later one finds
// the node done. The register the nodes leave on is shared with them, so a
// node may go away on any thread after its service is gone.
//
// Fairness: the kit's waits complete at once when their condition already
// holds, without going back to the loop. A coroutine fed faster than it
// consumes (a channel another thread keeps full) would then hold the loop
// thread for ever. Every wait of the kit therefore spends from a budget of
// the calling thread: after kImmediateBudget waits without a suspension in
// between, the next one first goes back to the loop (a post), so timers,
// sockets and other sessions' coroutines run in between.

#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "tavrix/runtime/task.hpp"

namespace tavrix::rt::detail {

class WaitNode;

// The nodes of one execution context that are waiting.
struct WaiterRegistry {
  std::mutex m;
  std::unordered_map<WaitNode*, std::weak_ptr<WaitNode>> nodes;
  bool shut = false;
  void remove(WaitNode* n) {
    std::lock_guard lk(m);
    nodes.erase(n);
  }
};

class WaitNode {
 public:
  struct Completion {
    virtual ~Completion() = default;
    // Posts the waiter's resumption with `ec` to its executor.
    virtual void post(boost::system::error_code ec) = 0;
  };

  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  ~WaitNode();

  // Completes the wait with `ec` unless it is already complete. True when
  // this call completed it.
  bool fire(boost::system::error_code ec = {});
  bool done() const;

  // Free for the primitive's own use, under its lock (Event marks the nodes
  // that notify_all woke).
  int mark = 0;

  // Used by wait_on and the service only.
  void arm(std::unique_ptr<Completion> c, std::shared_ptr<WaiterRegistry> reg);
  std::unique_ptr<Completion> abandon();

 private:
  mutable std::mutex m_;
  std::unique_ptr<Completion> completion_;
  std::shared_ptr<WaiterRegistry> reg_;
  bool done_ = false;
};

using NodePtr = std::shared_ptr<WaitNode>;

class WaiterService : public boost::asio::execution_context::service {
 public:
  using key_type = WaiterService;
  inline static boost::asio::execution_context::id id;

  explicit WaiterService(boost::asio::execution_context& ctx);
  ~WaiterService() override;

  // False once the context is shutting down.
  bool add(const NodePtr& n);
  const std::shared_ptr<WaiterRegistry>& registry() const { return reg_; }

 private:
  void shutdown() override;

  std::shared_ptr<WaiterRegistry> reg_;
};

template <class Handler>
class CompletionImpl final : public WaitNode::Completion {
 public:
  using Slot = boost::asio::associated_cancellation_slot_t<Handler>;

  CompletionImpl(Handler h, Slot slot)
      : work_(boost::asio::prefer(boost::asio::get_associated_executor(h),
                                  boost::asio::execution::outstanding_work.tracked)),
        handler_(std::move(h)),
        slot_(slot) {}

  void post(boost::system::error_code ec) override {
    auto ex = work_;
    boost::asio::post(ex, [work = std::move(work_), h = std::move(handler_), slot = slot_,
                           ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
      (void)work;
    });
  }

 private:
  Executor work_;
  Handler handler_;
  Slot slot_;
};

struct CancelHandler {
  std::weak_ptr<WaitNode> node;
  void operator()(boost::asio::cancellation_type type) {
    if (type == boost::asio::cancellation_type::none) return;
    if (auto n = node.lock()) n->fire(boost::asio::error::operation_aborted);
  }
};

struct WaitInit {
  template <class Handler, class Reg>
  void operator()(Handler handler, Reg* reg, NodePtr* out) const {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    auto ex = boost::asio::get_associated_executor(handler);
    auto& svc = boost::asio::use_service<WaiterService>(
        boost::asio::query(ex, boost::asio::execution::context));
    auto node = std::make_shared<WaitNode>();
    *out = node;
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{node});
    node->arm(std::make_unique<CompletionImpl<Handler>>(std::move(handler), slot), svc.registry());
    if (!svc.add(node)) {
      node->abandon();  // the context is going away: drop the waiter
      return;
    }
    if (!(*reg)(node)) node->fire();
  }
};

inline constexpr unsigned kImmediateBudget = 64;
// Waits of this thread since its last suspension in one of them.
inline thread_local unsigned immediate_run = 0;

// True when the calling wait must go back to the loop first.
inline bool budget_spent() noexcept {
  if (++immediate_run < kImmediateBudget) return false;
  immediate_run = 0;
  return true;
}

// A trip through the loop: whatever else is ready runs first.
Task<void> yield_to_loop();

// How a wait ended.
enum class Wake {
  woken,      // the waker fired the node
  cancelled,  // cancelled before any wake: nothing was handed over
  late,       // woken, but the coroutine was cancelled before it resumed:
              // the caller hands back whatever the wake gave it
};

// Suspends until `reg`'s node is fired. `reg(node)` runs before suspension:
// it checks the condition under the primitive's lock and either returns false
// (condition already holds, no wait) or stores the node in a waiter list and
// returns true. After resumption `unreg(node)` runs (remove the node if still
// listed).
template <class Reg, class Unreg>
Task<Wake> wait_on(Reg reg, Unreg unreg) {
  NodePtr node;
  auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [ec] = co_await boost::asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      WaitInit{}, token, &reg, &node);
  immediate_run = 0;  // this wait went through the loop
  unreg(node);
  if (ec) co_return Wake::cancelled;
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) co_return Wake::late;
  co_return Wake::woken;
}

// Fires the first node of `list` that is still waiting; false if none was.
template <class List>
bool wake_one(List& list) {
  while (!list.empty()) {
    NodePtr n = std::move(list.front());
    list.pop_front();
    if (n->fire()) return true;
  }
  return false;
}

template <class List>
void wake_all(List& list, boost::system::error_code ec = {}) {
  while (!list.empty()) {
    NodePtr n = std::move(list.front());
    list.pop_front();
    n->fire(ec);
  }
}

template <class List>
void remove_node(List& list, const NodePtr& n) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == n) {
      list.erase(it);
      return;
    }
  }
}

[[noreturn]] void throw_cancelled();

}  // namespace tavrix::rt::detail
