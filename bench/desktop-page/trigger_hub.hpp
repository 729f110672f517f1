#pragma once
// The bench's end of the line that drives its fake CLIs: a Unix socket each
// fake connects to. A fake says "ready" (one line) when it can take orders,
// e.g. inside a turn; the bench then sends it orders, one line each. The
// orders never lie on a measured path: a fake stamps what it writes itself.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrix/common/result.hpp"

namespace tavrix::bench {

// One connected fake. Sending to one that has gone does nothing.
class TriggerPeer {
 public:
  explicit TriggerPeer(int fd) : fd_(fd) {}
  ~TriggerPeer();
  TriggerPeer(const TriggerPeer&) = delete;
  TriggerPeer& operator=(const TriggerPeer&) = delete;
  // Any thread; `order` is one line without its line feed.
  void send(std::string_view order);
  int fd() const { return fd_; }

 private:
  int fd_;
};

class TriggerHub {
 public:
  static Result<std::unique_ptr<TriggerHub>, std::string> listen(std::filesystem::path socket);
  ~TriggerHub();
  TriggerHub(const TriggerHub&) = delete;
  TriggerHub& operator=(const TriggerHub&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // How many "ready" lines are waiting to be taken.
  std::size_t ready() const;
  // The fakes that said "ready", in that order; each at most once per line.
  std::vector<std::shared_ptr<TriggerPeer>> take_ready();

 private:
  TriggerHub() = default;
  void serve();

  std::filesystem::path path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TriggerPeer>> ready_;
  std::thread thread_;
};

}  // namespace tavrix::bench
