#pragma once
// The parent's ends of a child's standard pipes. Each end is owned by exactly
// one object; moving it moves the descriptor. Do not move or destroy an end
// while one of its operations is pending.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "tavrix/common/result.hpp"
#include "tavrix/process/async.hpp"

namespace tavrix::process {

// closed: the end was closed (or taken) on our side, or the reader went away
// (a write to a pipe nobody reads any more: "broken pipe"). Closing an end
// while a read or write on it is pending ends that operation with closed
// too (the way a session's teardown stops its reader), never with an
// exception.
// failed: any other error of the system.
// Reads and writes are cancellable (with_timeout): a cancelled one ends its
// coroutine with boost::system::system_error(operation_aborted), like the
// asynchronous kit's own waits. A cancelled read takes nothing; a cancelled
// write may have written part of its bytes.
enum class IoError { closed, failed };
std::string_view to_text(IoError e) noexcept;

class PipeReader {
 public:
  struct Impl;

  PipeReader() noexcept;  // no pipe: reads fail with IoError::closed
  explicit PipeReader(std::unique_ptr<Impl> impl) noexcept;
  PipeReader(PipeReader&&) noexcept;
  PipeReader& operator=(PipeReader&&) noexcept;
  ~PipeReader();

  // Up to buf.size() bytes; 0 means end of file (or an empty `buf`).
  Task<Result<std::size_t, IoError>> read_some(std::span<char> buf);
  bool is_open() const noexcept;
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

class PipeWriter {
 public:
  struct Impl;

  PipeWriter() noexcept;  // no pipe: writes fail with IoError::closed
  explicit PipeWriter(std::unique_ptr<Impl> impl) noexcept;
  PipeWriter(PipeWriter&&) noexcept;
  PipeWriter& operator=(PipeWriter&&) noexcept;
  ~PipeWriter();

  // Writes every byte or fails; a reader that went away gives IoError::closed
  // (SIGPIPE must be ignored, see ignore_sigpipe()).
  Task<Result<void, IoError>> write_all(std::string_view bytes);
  bool is_open() const noexcept;
  // The child sees end of file once every copy of this end is closed.
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrix::process
