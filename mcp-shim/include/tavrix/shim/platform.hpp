#pragma once
// The few operating-system services the shim needs: capped file reads, the
// process environment and the standard streams as raw byte channels. One
// source file per system implements them.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tavrix/common/result.hpp"

namespace tavrix::shim {

enum class IoError { failed };

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to out.size() bytes; 0 means end of input.
  virtual Result<std::size_t, IoError> read(std::span<char> out) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // All of `bytes` or a failure; a write that accepts nothing is a failure.
  virtual Result<void, IoError> write_all(std::string_view bytes) = 0;
};

// The whole file, or nothing when it cannot be opened or read or holds more
// than `cap` bytes. Never blocks on a device or pipe that has nothing to give.
std::optional<std::string> read_file_capped(const std::string& path, std::size_t cap);

// The process environment variable, or nothing when it is not set.
std::optional<std::string> environment_value(const char* name);

// Keeps a write to a closed pipe an error instead of a fatal signal.
void ignore_broken_pipe();

// The process's standard streams, unbuffered.
std::unique_ptr<ByteSource> standard_input();
std::unique_ptr<ByteSink> standard_output();
std::unique_ptr<ByteSink> standard_error();

}  // namespace tavrix::shim
