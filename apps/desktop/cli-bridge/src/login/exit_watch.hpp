#pragma once
// Seeing that a child has ended without reaping it, so its process group can
// still be killed safely afterwards (an unreaped child's pid, which is its
// group id, cannot be reused).

#include <memory>
#include <optional>

#include "tavrix/process/child.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::bridge::detail {

class ExitWatch {
 public:
  struct Impl;
  // Call right after the start, before anything can reap the child.
  static std::optional<ExitWatch> open(rt::Executor ex, int pid);

  ExitWatch(ExitWatch&&) noexcept;
  ExitWatch& operator=(ExitWatch&&) noexcept;
  ~ExitWatch();

  // Waits until the child has ended; its status, peeked without reaping;
  // none when the system could not say.
  rt::Task<std::optional<process::ExitStatus>> ended();

 private:
  explicit ExitWatch(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::bridge::detail
