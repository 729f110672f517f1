#pragma once
// The answer side of one IPC call: resolved or rejected exactly once. A
// responder dropped unanswered rejects, so a page never waits forever and
// never sees an undefined answer.

#include <functional>
#include <string>
#include <string_view>

namespace tavrix::webview {

// Rejection value (JSON text) of a call whose responder was dropped unanswered.
inline constexpr std::string_view kDroppedAnswer = "\"the command was dropped without an answer\"";

class Responder {
 public:
  // Receives (true, value JSON) or (false, rejection JSON), once. It may be
  // called on any thread; the backend moves the answer to its UI thread.
  using Sink = std::function<void(bool ok, std::string json)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept : sink_(std::move(other.sink_)) { other.sink_ = nullptr; }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // `json` must be valid JSON text; the page parses it.
  void resolve(std::string json) { answer(true, std::move(json)); }
  void reject(std::string json) { answer(false, std::move(json)); }
  bool answered() const noexcept { return !sink_; }

 private:
  void answer(bool ok, std::string json);
  Sink sink_;
};

// One command call of the page: its exact name, the JSON text of its argument
// object and the way to answer it.
struct Call {
  std::string command;
  std::string args;
  Responder responder;
};

}  // namespace tavrix::webview
