#pragma once
// Ports, pauses and time limits of the sign-in listener. The defaults are the
// product's; tests inject their own so they run fast and in parallel.

#include <chrono>
#include <cstdint>
#include <vector>

namespace tavrix::oauth {

struct OauthConfig {
  // Tried in order; the first that binds on 127.0.0.1 is the session's port.
  std::vector<std::uint16_t> ports{47915, 47916, 47917, 47918, 47919};
  // Pause of the accept loop after a pass that accepted nothing.
  std::chrono::milliseconds accept_pause{25};
  // Read and write time-out of each single call on a connection.
  std::chrono::milliseconds io_timeout{5000};
  // How long a connection whose request was not read whole is drained after
  // its answer, so the client reads the answer instead of a reset.
  std::chrono::milliseconds drain_time{250};
  // Wait limits of desktop_oauth_wait.
  std::chrono::seconds default_wait{180};
  std::chrono::seconds max_wait{600};
};

}  // namespace tavrix::oauth
