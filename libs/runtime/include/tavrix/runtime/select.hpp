#pragma once
// Waits for the first of two receives without losing the other's value: an
// item is taken only from the channel that wins. When both have something,
// the first channel wins. nullopt in a slot means that channel ended (closed
// and drained). Cancellable like recv().

#include <optional>
#include <variant>

#include "tavrix/runtime/chan.hpp"
#include "tavrix/runtime/detail/waiter.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::rt {

namespace detail {
template <class A, class B>
struct RecvFirst {
  using Out = std::variant<std::optional<A>, std::optional<B>>;

  // Takes from `r` if it is ready; the result goes in slot I.
  template <std::size_t I, class T>
  static bool take(Receiver<T>& r, std::optional<Out>& out) {
    auto& st = *r.st_;
    std::lock_guard lk(st.m);
    switch (st.poll()) {
      case ChanState<T>::Poll::item:
        out.emplace(std::in_place_index<I>, st.pop_locked());
        return true;
      case ChanState<T>::Poll::ended:
        out.emplace(std::in_place_index<I>, std::nullopt);
        return true;
      case ChanState<T>::Poll::empty:
        return false;
    }
    return false;
  }

  template <class T>
  static bool enlist(Receiver<T>& r, const NodePtr& n) {
    auto& st = *r.st_;
    std::lock_guard lk(st.m);
    if (st.poll() != ChanState<T>::Poll::empty) return false;
    st.recv_waiter = n;
    return true;
  }

  template <class T>
  static void delist(Receiver<T>& r, const NodePtr& n) {
    auto& st = *r.st_;
    std::lock_guard lk(st.m);
    if (st.recv_waiter == n) st.recv_waiter.reset();
  }

  static Task<Out> run(Receiver<A>& a, Receiver<B>& b) {
    auto keep_a = a.st_;
    auto keep_b = b.st_;
    for (;;) {
      std::optional<Out> out;
      if (take<0>(a, out) || take<1>(b, out)) co_return std::move(*out);
      auto w = co_await wait_on(
          [&](const NodePtr& n) { return enlist(a, n) && enlist(b, n); },
          [&](const NodePtr& n) {
            delist(a, n);
            delist(b, n);
          });
      if (w != Wake::woken) throw_cancelled();
    }
  }
};
}  // namespace detail

template <class A, class B>
Task<std::variant<std::optional<A>, std::optional<B>>> recv_first(Receiver<A>& a, Receiver<B>& b) {
  return detail::RecvFirst<A, B>::run(a, b);
}

}  // namespace tavrix::rt
