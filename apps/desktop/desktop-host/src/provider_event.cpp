/*
 * Writes a provider event as a JSON object with a "type" tag and a "data" value. The tag is looked
 * up by the variant's index, while the data comes from the write_data overload that fits the
 * alternative's type.
 */
#include "tavrix/host/provider_event.hpp"

#include <type_traits>

#include "tavrix/common/json.hpp"

namespace tavrix::host {
namespace {

void write_data(json::Writer& w, const provider_event::Bridge& e) { bridge::write_event(w, e.event); }
void write_data(json::Writer& w, const provider_event::Violation& e) {
  w.begin_object().member("kind", e.kind).end_object();
}
void write_data(json::Writer& w, const provider_event::TurnError& e) {
  w.begin_object().member("code", e.code).end_object();
}
void write_data(json::Writer& w, const provider_event::Resumable& e) {
  w.begin_object().member("resume_id", e.resume_id).end_object();
}

}  // namespace

std::string_view provider_event_tag(const ProviderEvent& e) noexcept {
  // The order must follow the alternatives of ProviderEvent: the assert below compares only the
  // counts, so two swapped tags would still compile and mislabel events.
  static constexpr std::string_view kTags[] = {"bridge", "violation", "turn_error", "resumable"};
  static_assert(std::size(kTags) == std::variant_size_v<ProviderEvent>);
  return kTags[e.index()];
}

void write_provider_event(json::Writer& w, const ProviderEvent& e) {
  w.begin_object().member("type", provider_event_tag(e)).key("data");
  std::visit([&w](const auto& v) { write_data(w, v); }, e);
  w.end_object();
}

std::string serialize_provider_event(const ProviderEvent& e) {
  std::string out;
  json::Writer w(out);
  write_provider_event(w, e);
  return out;
}

}  // namespace tavrix::host
