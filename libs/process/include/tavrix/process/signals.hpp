#pragma once

namespace tavrix::process {

// Both programs call this first thing in main(): with SIGPIPE ignored, a write
// to a pipe or socket whose reader went away fails with EPIPE instead of
// ending the program. Children get the default disposition back.
void ignore_sigpipe();

}  // namespace tavrix::process
