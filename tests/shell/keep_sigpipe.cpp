// Preloaded into the desktop program by its tests: signal() leaves SIGPIPE's
// disposition alone, as a toolkit that does not ignore SIGPIPE would, so the
// test sees whether the program ignores it itself. Other signals pass.

#include <dlfcn.h>
#include <signal.h>

extern "C" sighandler_t signal(int sig, sighandler_t handler) {
  if (sig == SIGPIPE) {
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    return current.sa_handler;
  }
  using Signal = sighandler_t (*)(int, sighandler_t);
  static const Signal next = reinterpret_cast<Signal>(::dlsym(RTLD_NEXT, "signal"));
  return next(sig, handler);
}
