/*
 * Stops the proxy first, then removes its secret file; a failed removal is ignored.
 */
#include "tavrix/host/relay_session_tools.hpp"

#include <system_error>

namespace tavrix::host {

rt::Task<void> RelaySessionTools::stop() {
  (void)co_await proxy_.stop(grace_);
  std::error_code ignored;
  std::filesystem::remove(proxy_.secret_file(), ignored);
}

}  // namespace tavrix::host
