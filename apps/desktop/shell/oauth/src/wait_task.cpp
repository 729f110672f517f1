#include "tavrix/oauth/wait_task.hpp"

#include "tavrix/runtime/blocking.hpp"

namespace tavrix::oauth {

rt::Task<CommandReply> desktop_oauth_wait_task(OauthState& state, std::string session,
                                               std::optional<std::uint64_t> timeout_secs) {
  // Named, not a temporary in the co_await: g++ 12 would destroy its
  // captures twice.
  auto wait = [&state, session = std::move(session), timeout_secs]() mutable -> CommandReply {
    try {
      return desktop_oauth_wait(state, std::move(session), timeout_secs);
    } catch (...) {
      return err(std::string("cancelled"));
    }
  };
  std::optional<CommandReply> reply;
  try {
    reply.emplace(co_await rt::blocking(std::move(wait)));
  } catch (...) {
    // No pool thread could take the wait (the listener's connection threads
    // count against the same limit): it never ran.
  }
  if (!reply) co_return err(std::string("cancelled"));
  co_return std::move(*reply);
}

}  // namespace tavrix::oauth
