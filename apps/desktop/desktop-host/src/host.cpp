/*
 * Builds a host with no sessions yet and returns it with the receiving end of the event channel
 * whose sender it keeps.
 */
#include "tavrix/host/host.hpp"

namespace tavrix::host {

CreatedHost create_host(HostConfig config, std::shared_ptr<ToolCallSink> tool_call_sink, bridge::EnvPairs extra_env) {
  auto [sender, receiver] = rt::unbounded_channel<EventEnvelope>();
  return CreatedHost{
      DesktopHost{std::move(config), std::move(extra_env), std::move(tool_call_sink), {}, std::move(sender)},
      std::move(receiver)};
}

}  // namespace tavrix::host
