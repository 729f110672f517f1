#pragma once
// A mutex that remembers a holder that failed while holding it. The sign-in
// state must stay answerable ("oauth_state_unavailable") after such a
// failure instead of trusting data a failed holder may have left half-done.

#include <exception>
#include <mutex>
#include <utility>

namespace tavrix::oauth {

template <class T>
class UsableLock {
 public:
  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // Leaving by an exception is a failure of the holder.
      if (std::uncaught_exceptions() > exceptions_) owner_->unusable_ = true;
    }

    // False when an earlier holder failed; the data must then be left alone.
    bool usable() const noexcept { return usable_; }
    // Records that this holder failed: the lock stays unusable from now on.
    void fail() noexcept { owner_->unusable_ = true; }

    T& operator*() noexcept { return owner_->value_; }
    T* operator->() noexcept { return &owner_->value_; }

   private:
    friend class UsableLock;
    explicit Guard(UsableLock& owner)
        : owner_(&owner), hold_(owner.mutex_), usable_(!owner.unusable_),
          exceptions_(std::uncaught_exceptions()) {}

    UsableLock* owner_;
    std::unique_lock<std::mutex> hold_;
    bool usable_;
    int exceptions_;
  };

  UsableLock() = default;
  explicit UsableLock(T value) : value_(std::move(value)) {}
  UsableLock(const UsableLock&) = delete;
  UsableLock& operator=(const UsableLock&) = delete;

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool unusable_ = false;
  T value_{};
};

}  // namespace tavrix::oauth
