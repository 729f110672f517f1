// The product's own port range, once: run under a CTest resource lock so no
// other test binds these ports at the same time.

#include <gtest/gtest.h>

#include <thread>

#include "support.hpp"
#include "tavrix/oauth/commands.hpp"

namespace tavrix::oauth {
namespace {

using namespace std::chrono_literals;

TEST(OauthProductPorts, ListensOnTheFirstFreePortOfTheRange) {
  OauthState st;  // the product's configuration
  auto l = desktop_oauth_listen(st, "S");
  ASSERT_TRUE(l.ok()) << l.error();
  const auto port = l->as_object().at("port").to_number<std::uint16_t>();
  EXPECT_GE(port, 47915);
  EXPECT_LE(port, 47919);
  const auto page = testing::exchange(testing::Loopback::v4, port,
                                      testing::with_port("GET /oauth/google HTTP/1.1\r\nHost: localhost:{port}\r\n\r\n", port));
  EXPECT_EQ(page.status, 200);

  ASSERT_TRUE(desktop_oauth_cancel(st, std::string(l->as_object().at("session").as_string())).ok());
  // The loop lets go of the port within about one pause; the next sign-in
  // can then have it again, TIME_WAIT connections notwithstanding.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (testing::Client(testing::Loopback::v4, port).connected() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  auto again = desktop_oauth_listen(st, "S");
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->as_object().at("port").to_number<std::uint16_t>(), port);
  cancel_oauth_session(**st.slot.lock());
}

}  // namespace
}  // namespace tavrix::oauth
