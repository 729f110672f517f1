// The event pump on the real runtime with a fake emitter: every envelope is
// emitted once, in channel order, with its seq as the driver gave it; an
// emit that fails loses only its own envelope; the pump ends when the last
// sender goes.

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "tavrix/common/json.hpp"
#include "tavrix/host/pump.hpp"
#include "tavrix/runtime/runtime.hpp"

namespace tavrix::host {
namespace {

struct Emitted {
  std::string name;
  std::string payload;
};

TEST(EventPump, EmitsInOrderAndOneFailedEmitLosesOnlyItsEnvelope) {
  constexpr std::uint64_t kPerSession = 3000;
  const Uuid sessions[] = {new_uuid_v4(), new_uuid_v4(), new_uuid_v4()};
  const Uuid turn = new_uuid_v4();
  auto [tx, rx] = rt::unbounded_channel<EventEnvelope>();

  std::vector<Emitted> emitted;  // touched by the runtime thread only, read after the pump ends
  const std::string refused = envelope_json(
      EventEnvelope{sessions[1], turn, 1234, provider_event::Bridge{bridge::event::Text{"x", bridge::TextKind::Delta}}});
  EventEmitter emit = [&emitted, &refused](std::string_view name, std::string payload) {
    if (payload == refused) throw std::runtime_error("delivery failed");
    emitted.push_back({std::string(name), std::move(payload)});
  };

  rt::Runtime runtime;
  // Three sessions interleaved from a thread that is not the runtime's, as
  // the drivers' sends would come; the last sender goes at the end.
  std::thread producer([tx = std::move(tx), &sessions, turn]() mutable {
    for (std::uint64_t seq = 1; seq <= kPerSession; ++seq) {
      for (const auto& s : sessions) {
        (void)tx.try_send(EventEnvelope{s, turn, seq,
                                        provider_event::Bridge{bridge::event::Text{"x", bridge::TextKind::Delta}}});
      }
    }
  });
  runtime.block_on(pump_events(std::move(emit), std::move(rx)));  // returns once the channel is closed and drained
  producer.join();

  ASSERT_EQ(emitted.size(), 3 * kPerSession - 1);
  std::uint64_t next[3] = {1, 1, 1};
  for (const auto& e : emitted) {
    EXPECT_EQ(e.name, "cli://event");
    auto v = json::read_strict(e.payload);
    ASSERT_TRUE(v) << e.payload;
    const auto id = parse_uuid(std::string_view(v->at("sessionId").as_string()));
    ASSERT_TRUE(id);
    const std::size_t s = *id == sessions[0] ? 0 : *id == sessions[1] ? 1 : 2;
    if (s == 1 && next[s] == 1234) ++next[s];  // the one whose emit failed
    EXPECT_EQ(v->at("seq").to_number<std::uint64_t>(), next[s]) << "session " << s;
    ++next[s];
  }
  EXPECT_EQ(next[0], kPerSession + 1);
  EXPECT_EQ(next[1], kPerSession + 1);
  EXPECT_EQ(next[2], kPerSession + 1);
}

TEST(EventPump, EnvelopesQueuedBeforeItStartsAreEmittedAndNothingAfterTheEnd) {
  auto [tx, rx] = rt::unbounded_channel<EventEnvelope>();
  for (std::uint64_t seq = 1; seq <= 3; ++seq)
    ASSERT_TRUE(tx.try_send(EventEnvelope{Uuid{}, Uuid{}, seq, provider_event::TurnError{"cli_crashed"}}));
  tx.close();
  std::vector<std::string> payloads;
  EventEmitter emit = [&payloads](std::string_view, std::string payload) { payloads.push_back(std::move(payload)); };
  rt::Runtime runtime;
  runtime.block_on(pump_events(std::move(emit), std::move(rx)));
  ASSERT_EQ(payloads.size(), 3u);
  EXPECT_EQ(payloads[2], envelope_json(EventEnvelope{Uuid{}, Uuid{}, 3, provider_event::TurnError{"cli_crashed"}}));
  // The channel is gone with the pump: a late send fails, nothing waits.
  EXPECT_FALSE(tx.try_send(EventEnvelope{}));
}

}  // namespace
}  // namespace tavrix::host
