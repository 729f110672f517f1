#pragma once
// Waits for the first of two receives without losing the other's value: an
// item is taken only from the channel that wins. When both have something,
// the first channel wins, unless it won over the other the last time both
// had something: then the other goes first. So a flood on either side never
// starves the other (a stop or a command beside a stream of lines). nullopt
// in a slot means that channel ended (closed and drained). Cancellable like
// recv(); it counts as the one consumer of both receivers while it runs.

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
        break;
      case ChanState<T>::Poll::ended:
        out.emplace(std::in_place_index<I>, std::nullopt);
        break;
      case ChanState<T>::Poll::empty:
        return false;
    }
    st.passed_over = false;
    return true;
  }

  // After a take from the other side: `r` goes first next time if it was
  // ready too.
  template <class T>
  static void note_passed_over(Receiver<T>& r) {
    auto& st = *r.st_;
    std::lock_guard lk(st.m);
    if (st.poll() != ChanState<T>::Poll::empty) st.passed_over = true;
  }

  template <class T>
  static bool was_passed_over(Receiver<T>& r) {
    auto& st = *r.st_;
    std::lock_guard lk(st.m);
    return st.passed_over;
  }

  static bool take_either(Receiver<A>& a, Receiver<B>& b, std::optional<Out>& out) {
    if (was_passed_over(b) && take<1>(b, out)) {
      note_passed_over(a);
      return true;
    }
    if (take<0>(a, out)) {
      note_passed_over(b);
      return true;
    }
    if (take<1>(b, out)) return true;  // `a` was empty: nothing passed over
    return false;
  }

  template <class T>
  static bool enlist(Receiver<T>& r, const NodePtr& n) {
    auto& st = *r.st_;
    std::lock_guard lk(st.m);
    if (st.poll() != ChanState<T>::Poll::empty) return false;
    st.set_recv_waiter(n);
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
    if (budget_spent()) co_await yield_to_loop();
    for (;;) {
      std::optional<Out> out;
      if (take_either(a, b, out)) co_return std::move(*out);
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
