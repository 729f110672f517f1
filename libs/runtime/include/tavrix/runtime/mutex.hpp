/*
 * Builds a coroutine lock from a one-permit semaphore, and a wrapper that hands out its value
 * together with the held lock. The permit travels with a Guard: moving passes it on, and unlocking
 * or destroying gives it back once. Guard and Locked keep plain pointers, so the Mutex or
 * AsyncLocked must outlive them.
 */
#pragma once
// FIFO mutex for coroutines: the holder may keep it across waits; lock() is
// cancellable (a cancelled lock holds nothing).

#include <optional>
#include <utility>

#include "tavrix/runtime/semaphore.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::rt {

class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        // Gives back the mutex held so far; overwriting m_ first would leave that one locked for
        // good.
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    ~Guard() { unlock(); }
    // Releases early.
    void unlock() {
      // m_ is cleared as it is read, so the destructor after an early unlock() releases nothing.
      if (m_) std::exchange(m_, nullptr)->sem_.release();
    }

   private:
    friend class Mutex;
    explicit Guard(Mutex* m) : m_(m) {}
    Mutex* m_;
  };

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  Semaphore sem_{1};
};

// A value behind a Mutex.
template <class T>
class AsyncLocked {
 public:
  class Locked {
   public:
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    T& get() const { return *v_; }

   private:
    friend class AsyncLocked;
    Locked(Mutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    Mutex::Guard g_;
    T* v_;
  };

  template <class... Args>
  explicit AsyncLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  Task<Locked> lock() {
    auto g = co_await m_.lock();
    co_return Locked(std::move(g), &value_);
  }
  std::optional<Locked> try_lock() {
    auto g = m_.try_lock();
    if (!g) return std::nullopt;
    return Locked(std::move(*g), &value_);
  }

 private:
  Mutex m_;
  T value_;
};

}  // namespace tavrix::rt
