#pragma once
// desktop_oauth_wait as a task of the asynchronous runtime: the blocking wait
// runs on the blocking pool of the calling coroutine's context.

#include <cstdint>
#include <optional>
#include <string>

#include "tavrix/oauth/commands.hpp"
#include "tavrix/runtime/task.hpp"

namespace tavrix::oauth {

// The answer of desktop_oauth_wait. A wait that does not run to its end
// (it fails, or the pool cannot start it at all) answers "cancelled" and
// leaves the pending sign-in alone; nothing is thrown.
rt::Task<CommandReply> desktop_oauth_wait_task(OauthState& state, std::string session,
                                               std::optional<std::uint64_t> timeout_secs);

}  // namespace tavrix::oauth
