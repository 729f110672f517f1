/*
 * Ignores SIGPIPE process-wide, so writing to a pipe without a reader fails with EPIPE instead of
 * killing the process.
 */
#include "tavrix/process/signals.hpp"

#include <csignal>

namespace tavrix::process {

void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace tavrix::process
