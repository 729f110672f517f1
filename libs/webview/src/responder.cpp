/*
 * Delivers a call's answer through its sink; an empty sink_ marks the call as answered.
 */
#include "tavrix/webview/responder.hpp"

namespace tavrix::webview {

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(false, std::string(kDroppedAnswer));
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) answer(false, std::string(kDroppedAnswer));
}

void Responder::answer(bool ok, std::string json) {
  if (!sink_) return;  // answered already: later answers are dropped
  // Emptied before the call, so a sink that reaches this responder again finds it answered.
  Sink sink = std::move(sink_);
  sink_ = nullptr;
  sink(ok, std::move(json));
}

}  // namespace tavrix::webview
