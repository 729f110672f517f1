#pragma once
// Helpers shared by the shim's tests: running a coroutine to completion and
// in-memory byte streams.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "tavrix/runtime/runtime.hpp"
#include "tavrix/shim/host_client.hpp"
#include "tavrix/shim/platform.hpp"

namespace tavrix::shim::testing {

template <class T>
T run_task(Task<T> task) {
  auto holder = std::make_shared<Task<T>>(std::move(task));
  return rt::run_here<T>([holder] { return std::move(*holder); });
}

// Gives its text in pieces of at most `chunk` bytes, then end of input (or a
// failure when `fail_at_end`).
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string text, std::size_t chunk = 1 << 20, bool fail_at_end = false)
      : text_(std::move(text)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  Result<std::size_t, IoError> read(std::span<char> out) override {
    if (pos_ == text_.size()) {
      if (fail_at_end_) return err(IoError::failed);
      return std::size_t{0};
    }
    std::size_t n = std::min({out.size(), chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, out.data());
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  bool fail_at_end_;
  std::size_t pos_ = 0;
};

class StringSink final : public ByteSink {
 public:
  explicit StringSink(std::size_t fail_after_writes = SIZE_MAX) : fail_after_(fail_after_writes) {}
  Result<void, IoError> write_all(std::string_view bytes) override {
    if (writes_ == fail_after_) return err(IoError::failed);
    ++writes_;
    text.append(bytes);
    return {};
  }
  std::string text;

 private:
  std::size_t fail_after_;
  std::size_t writes_ = 0;
};

}  // namespace tavrix::shim::testing
