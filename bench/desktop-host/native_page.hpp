#pragma once
// The page played by native code on a thread of its own, as the UI thread
// is: it answers each "cli://tool-call" it hears through the pending table
// with the call's own arguments, at once. The floor of a tool call's round
// trip through the real page.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tavrix/common/json.hpp"
#include "tavrix/common/uuid.hpp"
#include "tavrix/host/pending_tool_calls.hpp"

namespace tavrix::bench {

class NativePage {
 public:
  NativePage() : thread_([this] { answer_calls(); }) {}
  NativePage(const NativePage&) = delete;
  NativePage& operator=(const NativePage&) = delete;
  ~NativePage() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  const std::shared_ptr<host::PendingToolCalls>& pending() const { return pending_; }

  host::ToolCallEmitter emitter() {
    return [this](std::string_view, std::string payload) {
      {
        std::lock_guard lock(m_);
        calls_.push_back(std::move(payload));
      }
      cv_.notify_one();
      return true;
    };
  }

 private:
  void answer_calls() {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return done_ || !calls_.empty(); });
      if (calls_.empty()) return;
      std::string payload = std::move(calls_.front());
      calls_.pop_front();
      lock.unlock();
      auto v = json::read_strict(payload);
      auto turn = parse_uuid(v->at("turnId").as_string());
      (void)host::complete_tool_call(*pending_, *turn, std::string(v->at("callId").as_string()), true,
                                     v->at("arguments"));
      lock.lock();
    }
  }

  std::shared_ptr<host::PendingToolCalls> pending_ = std::make_shared<host::PendingToolCalls>();
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::string> calls_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the rest exists
};

}  // namespace tavrix::bench
