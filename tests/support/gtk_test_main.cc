// The main of test programs whose tests show real GTK widgets: each process
// gets its own X server, so tests run in parallel without seeing each
// other's windows or pointer.

#include <gtest/gtest.h>

#include "xtest_input.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto xvfb = testsupport::startGtkOnOwnDisplay(argc, argv);
  return RUN_ALL_TESTS();
}
