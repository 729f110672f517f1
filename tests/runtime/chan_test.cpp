#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrix/runtime/runtime.hpp"

namespace tavrix::rt {
namespace {

TEST(Channel, CloseKeepsQueuedItems) {
  auto got = run_here<std::vector<int>>([]() -> Task<std::vector<int>> {
    auto [tx, rx] = channel<int>(4);
    EXPECT_TRUE(tx.try_send(1).ok());
    EXPECT_TRUE((co_await tx.send(2)).ok());
    tx.close();
    EXPECT_FALSE((co_await tx.send(3)).ok());
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Smoke, EveryPrimitiveOnce) {
  Runtime r;
  auto v = r.block_on([]() -> Task<int> {
    auto [otx, orx] = oneshot<int>();
    EXPECT_TRUE(std::move(otx).send(5).ok());
    auto o = co_await orx.recv();
    Mutex m;
    { auto g = co_await m.lock(); }
    Event e;
    e.notify();
    co_await e.wait();
    auto t = co_await with_timeout(std::chrono::milliseconds(1), sleep_for(std::chrono::seconds(30)));
    EXPECT_FALSE(t.ok());
    auto [atx, arx] = unbounded_channel<int>();
    auto [btx, brx] = unbounded_channel<std::string>();
    (void)btx.try_send("b");
    auto first = co_await recv_first(arx, brx);
    EXPECT_EQ(first.index(), 1u);
    int b = co_await blocking([] { return 7; });
    AsyncLocked<int> al(3);
    auto l = co_await al.lock();
    co_return *o + b + *l;
  }());
  EXPECT_EQ(v, 15);
}

}  // namespace
}  // namespace tavrix::rt
