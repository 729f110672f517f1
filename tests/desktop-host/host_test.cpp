// The host as created at start-up, its idle-check tick and its folders.

#include <gtest/gtest.h>

#include "tavrix/host/host.hpp"

namespace tavrix::host {
namespace {

using namespace std::chrono_literals;

// Three small groups of checks cover the pure helpers and then a freshly created host. The idle
// tick is derived from the idle limit, folder paths from a root, a provider and a session id. The
// last test sends through a copied sender and the host's own one, and reads both events back from
// the single receiver.
TEST(HostConfig, TheIdleTickIsHalfTheLimitButAtLeastTenMilliseconds) {
  EXPECT_EQ(idle_tick(kIdleTimeout), 300s);
  EXPECT_EQ(idle_tick(1s), 500ms);
  // Half of 21 ms is 10.5 ms, so the fraction must survive. At 20 ms the half equals the floor,
  // and below that the floor wins, even for a zero limit.
  EXPECT_EQ(idle_tick(21ms), 10500us);
  EXPECT_EQ(idle_tick(20ms), 10ms);
  EXPECT_EQ(idle_tick(1ms), 10ms);
  EXPECT_EQ(idle_tick(0ns), 10ms);
}

TEST(HostConfig, SessionFoldersFollowTheLayout) {
  // The id is parsed from upper case, yet the folder name comes out in lower case.
  const Uuid id = *parse_uuid("ABCDEF01-2345-4678-9ABC-DEF012345678");
  EXPECT_EQ(work_base("/d/cli", bridge::Provider::Claude), "/d/cli/claude/work");
  EXPECT_EQ(run_dir("/d/cli", bridge::Provider::Codex, id), "/d/cli/codex/run/abcdef01-2345-4678-9abc-def012345678");
}

TEST(DesktopHost, ANewHostHasAnEmptyRegistryAndItsEventChannelCarriesToThePump) {
  auto created = create_host(HostConfig{.cli_root = "/d/cli", .shim_path = "/opt/tavrix-mcp"}, nullptr, {{"A", "1"}});
  EXPECT_TRUE(created.host.sessions.empty());
  EXPECT_EQ(created.host.config.shim_path, "/opt/tavrix-mcp");
  EXPECT_EQ(created.host.config.idle_timeout, kIdleTimeout);
  EXPECT_FALSE(created.host.config.history_roots);
  EXPECT_EQ(created.host.extra_env, (bridge::EnvPairs{{"A", "1"}}));
  EventSender driver = created.host.events;  // a driver's clone
  ASSERT_TRUE(driver.try_send(EventEnvelope{Uuid{}, Uuid{}, 1, provider_event::TurnError{"x"}}));
  ASSERT_TRUE(created.host.events.try_send(EventEnvelope{Uuid{}, Uuid{}, 2, provider_event::TurnError{"y"}}));
  EXPECT_EQ(created.events.try_recv()->seq, 1u);
  EXPECT_EQ(created.events.try_recv()->seq, 2u);
  // The channel stays open while the host holds its sender, whatever the
  // drivers do.
  { EventSender gone = std::move(driver); }
  // The host's own sender is now the only one left, and it alone keeps the channel from ending.
  EXPECT_FALSE(created.events.is_ended());
}

}  // namespace
}  // namespace tavrix::host
