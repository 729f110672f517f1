// The sign-in wait as a runtime task, on a blocking pool that works and on
// one that cannot start a thread.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <system_error>
#include <thread>

#include "support.hpp"
#include "tavrix/oauth/wait_task.hpp"
#include "tavrix/runtime/blocking.hpp"

namespace tavrix::oauth {
namespace {

using namespace std::chrono_literals;

rt::Task<void> wait_into(OauthState& st, std::string session, std::optional<CommandReply>& out) {
  out.emplace(co_await desktop_oauth_wait_task(st, std::move(session), 0));
}

TEST(OauthWaitTask, AWaitThatCannotStartAnswersCancelledAndTheProgramGoesOn) {
  struct Case {
    const char* name;
    bool pool_starts_threads;
    const char* answer;
    bool still_pending;  // a wait that never ran leaves the sign-in alone
  };
  const Case cases[] = {
      {"working pool", true, "timeout", false},
      {"no thread can start", false, "cancelled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OauthState st(testing::test_config(1));
    auto l = desktop_oauth_listen(st, "S");
    ASSERT_TRUE(l.ok()) << l.error();
    const std::string session(l->as_object().at("session").as_string());

    std::optional<CommandReply> reply;
    {
      boost::asio::io_context io(1);
      rt::detail::BlockingService::StartThread start = [&](std::function<void()> body) -> std::thread {
        if (c.pool_starts_threads) return std::thread(std::move(body));
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      };
      boost::asio::make_service<rt::detail::BlockingService>(io, 4, 30s, std::move(start));
      // Detached, as the router runs it: an exception escaping the task
      // would end this test program.
      rt::spawn(io.get_executor(), wait_into(st, session, reply));
      io.run();
    }
    ASSERT_TRUE(reply);
    ASSERT_FALSE(reply->ok());
    EXPECT_EQ(reply->error(), c.answer);
    auto pending = *st.slot.lock();
    EXPECT_EQ(pending != nullptr, c.still_pending);
    if (pending) cancel_oauth_session(*pending);
  }
}

}  // namespace
}  // namespace tavrix::oauth
