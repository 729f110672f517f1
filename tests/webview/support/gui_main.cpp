// The main of every GUI test program: each program runs under an Xvfb of its own.
#include <gtest/gtest.h>

#include "support/gui_env.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tavrix::testing::XvfbEnvironment);
  return RUN_ALL_TESTS();
}
