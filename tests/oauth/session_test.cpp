// The sign-in commands and session operations, with the listener on ports
// the system hands out.

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "support.hpp"
#include <boost/json/serialize.hpp>
#include "tavrix/oauth/commands.hpp"
#include "tavrix/oauth/session_id.hpp"

namespace tavrix::oauth {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Loopback;

// What a successful listen answers, copied out of the JSON reply. After a failed listen both
// members are empty: port 0 and no session.
struct Listened {
  std::uint16_t port;
  std::string session;
};

// Uses EXPECT, because ASSERT returns without a value and cannot stand in a function that returns
// one. A failed listen therefore marks the test as failed, but the caller runs on with port 0 and
// an empty session.
Listened listen_ok(OauthState& st, std::string state) {
  auto r = desktop_oauth_listen(st, std::move(state));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  if (!r.ok()) return {};
  const auto& o = r->as_object();
  return {o.at("port").to_number<std::uint16_t>(), std::string(o.at("session").as_string())};
}

// Copies the shared pointer under the lock and lets go of the lock at the end of the statement.
// The copy keeps a session usable after a command has taken it out of the slot; it is null when
// nothing is pending.
std::shared_ptr<OauthSession> pending(OauthState& st) { return *st.slot.lock(); }

// A command that succeeds where it should not compares as "<ok>", so the failed check shows that
// instead of asking a good reply for its error.
std::string rejection(const CommandReply& r) { return r.ok() ? "<ok>" : r.error(); }

// Until a waiter has taken the session's receiving end.
void until_waiting(OauthSession& s) {
  while (s.result_rx.lock()->has_value()) std::this_thread::sleep_for(1ms);
}

// Until connecting to the port is refused: the accept loop closed its sockets.
bool refuses_within(std::uint16_t port, std::chrono::milliseconds limit) {
  // The steady clock keeps the limit right when the wall clock is set. Each probe is a real
  // connection, closed again when the temporary client goes.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Client(Loopback::v4, port).connected()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Three ports, because a listener just replaced or cancelled may hold its port a little longer
// while the next one binds. The destructor body runs before st is destroyed and cancels what a
// test left pending, so that its accept loop is told to stop.
class OauthCommands : public ::testing::Test {
 protected:
  ~OauthCommands() override {
    if (auto s = pending(st)) cancel_oauth_session(*s);
  }
  OauthState st{testing::test_config(3)};
};

TEST_F(OauthCommands, ListenAnswersPortAndSessionInOrder) {
  auto r = desktop_oauth_listen(st, "S");
  ASSERT_TRUE(r.ok());
  const auto port = st.config.ports[0];
  const auto id = std::string(r->as_object().at("session").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  // Compared as text, so the order of the members counts too: port before session.
  EXPECT_EQ(boost::json::serialize(*r), "{\"port\":" + std::to_string(port) + ",\"session\":\"" + id + "\"}");
  ASSERT_TRUE(pending(st));
  EXPECT_EQ(pending(st)->state, "S");
  EXPECT_EQ(pending(st)->port, port);
  // Both loopback addresses answer.
  EXPECT_TRUE(Client(Loopback::v4, port).connected());
  EXPECT_TRUE(Client(Loopback::v6, port).connected());
}

TEST_F(OauthCommands, SecondListenCancelsTheFirstAndItsLoopStops) {
  const auto first = listen_ok(st, "S");
  auto waiter = std::async(std::launch::async, [&] { return desktop_oauth_wait(st, first.session, 30); });
  // The waiter holds the session before it is replaced, or finds it replaced.
  const auto second = listen_ok(st, "S");
  const auto answer = waiter.get();
  EXPECT_TRUE(answer.error() == "cancelled" || answer.error() == "session_mismatch") << answer.error();
  EXPECT_NE(first.session, second.session);
  EXPECT_EQ(pending(st)->session, second.session);
  // The second binds at once: the first port if its loop already let go,
  // else the next one of the range.
  EXPECT_TRUE(second.port == st.config.ports[0] || second.port == st.config.ports[1]);
  // With equal ports the first loop has already let go and the second listener answers there, so
  // no refusal can be waited for.
  if (second.port != first.port) {
    EXPECT_TRUE(refuses_within(first.port, 5s));
  }
}

TEST_F(OauthCommands, WaiterOfAReplacedSessionHearsCancelled) {
  const auto first = listen_ok(st, "S");
  auto session = pending(st);
  // Waits on the session held here instead of looking it up by id, so the replacement cannot turn
  // the answer into the slot's "session_mismatch".
  auto waiter = std::async(std::launch::async, [&] {
    // Take the receiving end the way the command does, then wait.
    return wait_oauth_result(*session, 30s);
  });
  until_waiting(*session);
  listen_ok(st, "S");
  EXPECT_EQ(waiter.get(), OauthOutcome(OauthError{"cancelled"}));
  // A release for the replaced session leaves the newer one in the slot.
  release_oauth_session(st, *session);
  ASSERT_TRUE(pending(st));
  EXPECT_NE(pending(st)->session, first.session);
}

TEST_F(OauthCommands, SameStateGivesDifferentIds) {
  std::set<std::string> ids;
  // Four rounds on a range of three ports, all with the same state, so the ids must differ by
  // something other than the state.
  for (int i = 0; i < 4; ++i) {
    const auto l = listen_ok(st, "same");
    ids.insert(l.session);
    // Let the loop give its port back, so the range never runs out.
    ASSERT_TRUE(desktop_oauth_cancel(st, l.session).ok());
    ASSERT_TRUE(refuses_within(l.port, 5s));
  }
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(OauthCommands, EmptyStateListensAndTimesOut) {
  const auto l = listen_ok(st, "");
  // An empty state is accepted like any other, and a zero limit with nothing delivered ends in a
  // time-out.
  EXPECT_EQ(rejection(desktop_oauth_wait(st, l.session, 0)), "timeout");
}

// Ids must match whole. With nothing pending, an unknown id gets the same answer as a wrong one;
// then come the near misses: one digit changed, the first digit missing, one digit too many.
TEST_F(OauthCommands, MismatchedOrMissingSession) {
  EXPECT_EQ(rejection(desktop_oauth_wait(st, "nothing", 0)), "session_mismatch");
  EXPECT_EQ(rejection(desktop_oauth_cancel(st, "nothing")), "session_mismatch");
  const auto l = listen_ok(st, "S");
  std::string other = l.session;
  // Picks a digit that surely differs: 'a' becomes 'b', and anything else becomes 'a'.
  other[0] = other[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(rejection(desktop_oauth_wait(st, other, 0)), "session_mismatch");
  EXPECT_EQ(rejection(desktop_oauth_cancel(st, l.session.substr(1))), "session_mismatch");
  EXPECT_EQ(rejection(desktop_oauth_cancel(st, l.session + "0")), "session_mismatch");
  EXPECT_EQ(pending(st)->session, l.session);  // nothing changed
  EXPECT_FALSE(is_oauth_session_closed(*pending(st)));
}

TEST_F(OauthCommands, TimeoutClosesAndReleases) {
  const auto l = listen_ok(st, "S");
  // Taken before the wait, which empties the slot; afterwards the session could not be reached to
  // see that it is closed.
  auto session = pending(st);
  EXPECT_EQ(rejection(desktop_oauth_wait(st, l.session, 0)), "timeout");
  EXPECT_TRUE(is_oauth_session_closed(*session));
  EXPECT_FALSE(pending(st));
  // An outcome that arrives after the time-out is refused, because the wait has closed the
  // session.
  EXPECT_FALSE(deliver_oauth_result(*session, OauthResult{"T", "S"}));
  EXPECT_TRUE(refuses_within(l.port, 5s));
}

TEST_F(OauthCommands, OutcomeDeliveredBeforeTheWaitIsAnsweredAtOnce) {
  const auto l = listen_ok(st, "S");
  ASSERT_TRUE(deliver_oauth_result(*pending(st), OauthResult{"tok", "S"}));
  // Even a zero limit answers the outcome that is already there.
  auto r = desktop_oauth_wait(st, l.session, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(boost::json::serialize(*r), R"({"id_token":"tok","state":"S"})");
  EXPECT_FALSE(pending(st));
}

TEST_F(OauthCommands, OutcomeDuringTheWait) {
  const auto l = listen_ok(st, "S");
  auto session = pending(st);
  // The lambda refers to st and l. Should an ASSERT below return early, the future is destroyed
  // before them, and its destructor blocks until the wait has ended.
  auto waiter = std::async(std::launch::async, [&] { return desktop_oauth_wait(st, l.session, 30); });
  until_waiting(*session);
  ASSERT_TRUE(deliver_oauth_result(*session, OauthError{"access_denied"}));
  EXPECT_EQ(rejection(waiter.get()), "access_denied");
  EXPECT_FALSE(pending(st));
}

TEST_F(OauthCommands, SecondWaiterIsRefusedAndEmptiesTheSlot) {
  const auto l = listen_ok(st, "S");
  auto session = pending(st);
  auto first = std::async(std::launch::async, [&] { return desktop_oauth_wait(st, l.session, 30); });
  until_waiting(*session);
  // The id is right and the session still pending, so the refusal comes from the receiving end,
  // which the first waiter has already taken.
  EXPECT_EQ(rejection(desktop_oauth_wait(st, l.session, 30)), "session_mismatch");
  EXPECT_FALSE(pending(st));
  // Cancel finds an empty slot and so never reaches the session, which stays open for the delivery
  // below.
  EXPECT_EQ(rejection(desktop_oauth_cancel(st, l.session)), "session_mismatch");
  // The first waiter still receives the outcome.
  ASSERT_TRUE(deliver_oauth_result(*session, OauthResult{"T", "S"}));
  EXPECT_TRUE(first.get().ok());
}

TEST_F(OauthCommands, CancelWakesTheWaiter) {
  const auto l = listen_ok(st, "S");
  auto waiter = std::async(std::launch::async, [&] { return desktop_oauth_wait(st, l.session, 30); });
  // Cancelled before the wait took the session, the wait would answer
  // "session_mismatch" instead.
  until_waiting(*pending(st));
  auto c = desktop_oauth_cancel(st, l.session);
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->is_null());
  EXPECT_EQ(rejection(waiter.get()), "cancelled");
  EXPECT_TRUE(refuses_within(l.port, 5s));
}

TEST_F(OauthCommands, CancelAfterDeliveryDropsTheOutcome) {
  const auto l = listen_ok(st, "S");
  ASSERT_TRUE(deliver_oauth_result(*pending(st), OauthResult{"T", "S"}));
  // Delivery has already closed the session, yet cancel still succeeds and empties the slot. The
  // outcome stays behind in a session that no id leads to any more.
  EXPECT_TRUE(desktop_oauth_cancel(st, l.session).ok());
  EXPECT_FALSE(pending(st));
  EXPECT_EQ(rejection(desktop_oauth_wait(st, l.session, 0)), "session_mismatch");
}

TEST(OauthCommandsPorts, NoFreePortStillCancelsThePendingSession) {
  auto cfg = testing::test_config(2);
  const testing::Occupied taken(Loopback::v4, cfg.ports);
  ASSERT_TRUE(taken.bound());
  OauthState st(cfg);
  // Put into the slot by hand: with both ports taken, no listen could produce a session to be
  // replaced.
  auto old = std::make_shared<OauthSession>("old", "S", 1);
  *st.slot.lock() = old;
  EXPECT_EQ(rejection(desktop_oauth_listen(st, "S")), "no_free_port");
  EXPECT_FALSE(pending(st));
  // A zero limit is enough, since the cancel message was sent before listen gave up on the ports.
  // "timeout" here would mean that the old waiter was never told.
  EXPECT_EQ(wait_oauth_result(*old, 0s), OauthOutcome(OauthError{"cancelled"}));
  // Nothing pending before, nothing after.
  EXPECT_EQ(rejection(desktop_oauth_listen(st, "S")), "no_free_port");
  EXPECT_FALSE(pending(st));
}

TEST(OauthCommandsPorts, PortTakenOnIpv6IsBusy) {
  auto cfg = testing::test_config(2);
  // Another program listens on ::1 at the first port: the browser, going to
  // localhost, could reach it instead of us.
  const testing::Occupied taken(Loopback::v6, {cfg.ports[0]});
  if (!taken.bound()) GTEST_SKIP() << "no IPv6 loopback";
  OauthState st(cfg);
  const auto l = listen_ok(st, "S");
  EXPECT_EQ(l.port, cfg.ports[1]);
  // There is no fixture here to cancel what is left pending.
  cancel_oauth_session(*pending(st));
}

TEST(OauthCommandsPorts, PortTakenOnIpv6OnEveryPortMeansNoFreePort) {
  auto cfg = testing::test_config(2);
  const testing::Occupied taken(Loopback::v6, cfg.ports);
  if (!taken.bound()) GTEST_SKIP() << "no IPv6 loopback";
  OauthState st(cfg);
  EXPECT_EQ(rejection(desktop_oauth_listen(st, "S")), "no_free_port");
  EXPECT_FALSE(pending(st));
}

// No limit given means 180 seconds, while an explicit 0 is kept as no waiting at all. From 600
// seconds up the cap holds.
TEST(OauthWaitLimit, DefaultsAndCap) {
  const OauthConfig cfg;
  EXPECT_EQ(oauth_wait_limit(cfg, std::nullopt), 180s);
  EXPECT_EQ(oauth_wait_limit(cfg, 0), 0s);
  EXPECT_EQ(oauth_wait_limit(cfg, 5), 5s);
  EXPECT_EQ(oauth_wait_limit(cfg, 600), 600s);
  EXPECT_EQ(oauth_wait_limit(cfg, 100000), 600s);
  // Read as a signed 64-bit count this would be -1 seconds; it must still come out as the cap.
  EXPECT_EQ(oauth_wait_limit(cfg, UINT64_MAX), 600s);
}

TEST(OauthUnusableLocks, StateLockRefusesEveryCommand) {
  OauthState st(testing::test_config(1));
  const auto l = listen_ok(st, "S");
  // Taken before the lock is marked. Afterwards no command can reach the session, so the test has
  // to cancel it itself at the end.
  auto session = pending(st);
  st.slot.lock().fail();
  EXPECT_EQ(rejection(desktop_oauth_listen(st, "S")), "oauth_state_unavailable");
  EXPECT_EQ(rejection(desktop_oauth_wait(st, l.session, 0)), "oauth_state_unavailable");
  EXPECT_EQ(rejection(desktop_oauth_cancel(st, l.session)), "oauth_state_unavailable");
  EXPECT_FALSE(is_oauth_session_closed(*session));  // nothing changed
  cancel_oauth_session(*session);
}

TEST(OauthUnusableLocks, HolderThatThrowsMarksTheLock) {
  UsableLock<int> lock;
  try {
    // The guard must be alive when the exception passes: its destructor, run while the stack
    // unwinds, is what marks the lock. A guard that goes in the normal way leaves the lock usable.
    auto g = lock.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(lock.lock().usable());
  UsableLock<int> fine;
  { auto g = fine.lock(); }
  EXPECT_TRUE(fine.lock().usable());
}

TEST(OauthUnusableLocks, FlagsLockMakesTheSessionClosedForGood) {
  OauthSession s("id", "S", 1);
  s.flags.lock().fail();
  EXPECT_TRUE(is_oauth_session_closed(s));
  EXPECT_FALSE(deliver_oauth_result(s, OauthResult{"T", "S"}));
  cancel_oauth_session(s);  // does nothing, sends nothing
  close_oauth_session(s);
  // "timeout" rather than "cancelled" shows that the cancel above sent nothing. The receiving end
  // has a lock of its own and still works.
  EXPECT_EQ(wait_oauth_result(s, 0s), OauthOutcome(OauthError{"timeout"}));
}

TEST(OauthUnusableLocks, ReceiverLockMeansMismatch) {
  OauthSession s("id", "S", 1);
  // Delivered first, so that an outcome is there to be had and the refusal can only come from the
  // lock.
  ASSERT_TRUE(deliver_oauth_result(s, OauthResult{"T", "S"}));
  s.result_rx.lock().fail();
  EXPECT_EQ(wait_oauth_result(s, 0s), OauthOutcome(OauthError{"session_mismatch"}));
}

TEST(OauthSessionOps, FirstCloserWins) {
  OauthSession s("id", "S", 1);
  cancel_oauth_session(s);
  EXPECT_TRUE(is_oauth_session_closed(s));
  EXPECT_FALSE(deliver_oauth_result(s, OauthResult{"T", "S"}));
  cancel_oauth_session(s);  // no second message
  EXPECT_EQ(wait_oauth_result(s, 0s), OauthOutcome(OauthError{"cancelled"}));

  OauthSession d("id", "S", 1);
  ASSERT_TRUE(deliver_oauth_result(d, OauthError{"oauth_error:x"}));
  EXPECT_FALSE(deliver_oauth_result(d, OauthResult{"T", "S"}));
  // Cancelling after a delivery changes nothing: the waiter below still reads the delivered error.
  cancel_oauth_session(d);
  EXPECT_EQ(wait_oauth_result(d, 0s), OauthOutcome(OauthError{"oauth_error:x"}));
  // The receiving end is never returned.
  EXPECT_EQ(wait_oauth_result(d, 0s), OauthOutcome(OauthError{"session_mismatch"}));
}

TEST(OauthSessionOps, ManyDeliverersOneWinner) {
  OauthSession s("id", "S", 1);
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] { wins += deliver_oauth_result(s, OauthResult{std::to_string(i), "S"}) ? 1 : 0; });
  // All threads must end before the count is read, and before s and wins, which they use by
  // reference, go out of scope.
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
}

TEST(OauthSessionId, SipHashReferenceVectors) {
  // The reference SipHash-2-4 vectors check the shared round code; the
  // same code with one and three rounds makes the ids.
  const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  std::vector<std::uint8_t> msg;
  EXPECT_EQ(detail_siphash(key, msg, 2, 4), 0x726fdb47dd0e0e31ULL);
  // Bytes 0 to 14 make one full block of eight and a tail of seven, so both paths of the hash are
  // used; the empty message above has no full block.
  for (std::uint8_t i = 0; i < 15; ++i) msg.push_back(i);
  EXPECT_EQ(detail_siphash(key, msg, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(siphash13(key, msg), detail_siphash(key, msg, 1, 3));
  EXPECT_NE(siphash13(key, msg), detail_siphash(key, msg, 2, 4));
}

TEST(OauthSessionId, InputLayoutAndForm) {
  // The two halves hold different values, so a swap of halves or of bytes would show in the
  // result.
  const unsigned __int128 nanos = (static_cast<unsigned __int128>(0x0102) << 64) | 0x0304;
  const auto input = session_id_input(nanos, 0x05, 0x06070809, "st");
  std::string want;
  // Little-endian, 16 bytes: 0x0304 gives 04 03 and six zeros, then 0x0102 gives 02 01 and six
  // zeros. The next two numbers take 8 and 4 bytes, and the state follows with a closing FF, 31
  // bytes in all.
  want += std::string("\x04\x03", 2) + std::string(6, '\0') + std::string("\x02\x01", 2) + std::string(6, '\0');
  want += std::string("\x05", 1) + std::string(7, '\0');
  want += "\x09\x08\x07\x06";
  want += "st\xFF";
  EXPECT_EQ(input, want);
  const auto id = session_id_from(input, SipKey{1, 2}, SipKey{3, 4});
  ASSERT_EQ(id.size(), 32u);
  // Sixteen hex digits and the closing NUL. The zero padding in the format keeps a small hash at
  // full width, so the first key's half is always the first 16 characters.
  char first[17];
  std::snprintf(first, sizeof first, "%016llx",
                static_cast<unsigned long long>(siphash13(SipKey{1, 2}, std::span(
                    reinterpret_cast<const std::uint8_t*>(input.data()), input.size()))));
  EXPECT_EQ(id.substr(0, 16), first);
  EXPECT_TRUE(std::regex_match(new_oauth_session_id("x"), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(new_oauth_session_id("x"), new_oauth_session_id("x"));
}

}  // namespace
}  // namespace tavrix::oauth
