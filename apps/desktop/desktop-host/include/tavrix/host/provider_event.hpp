#pragma once
// ProviderEvent: one event of a chat turn as the web application receives
// it: a bridge event, or one of the three notices that the driver adds at
// the end of a turn. JSON form {"type","data"}.

#include <string>
#include <string_view>
#include <variant>

#include "tavrix/bridge/event.hpp"

namespace tavrix::json {
class Writer;
}

namespace tavrix::host {

namespace provider_event {

// A bridge event, with its own {"type","data"} one level further in.
struct Bridge {
  bridge::BridgeEvent event;
  friend bool operator==(const Bridge&, const Bridge&) = default;
};
// The lockdown violation that aborted the turn, by its reported name
// ("native_tool", "foreign_mcp", …).
struct Violation {
  std::string kind;
  friend bool operator==(const Violation&, const Violation&) = default;
};
// The error of the turn's TurnDone: an error code, "interrupted" or the
// CLI's own failure text.
struct TurnError {
  std::string code;
  friend bool operator==(const TurnError&, const TurnError&) = default;
};
// The CLI's conversation id with which a later session can resume.
struct Resumable {
  std::string resume_id;
  friend bool operator==(const Resumable&, const Resumable&) = default;
};

}  // namespace provider_event

using ProviderEvent = std::variant<provider_event::Bridge, provider_event::Violation, provider_event::TurnError,
                                   provider_event::Resumable>;

// "bridge", "violation", "turn_error" or "resumable".
std::string_view provider_event_tag(const ProviderEvent& e) noexcept;

// Writes {"type":…,"data":…} at the writer's position; compact.
void write_provider_event(json::Writer& w, const ProviderEvent& e);

// The event's JSON text on its own.
std::string serialize_provider_event(const ProviderEvent& e);

}  // namespace tavrix::host
