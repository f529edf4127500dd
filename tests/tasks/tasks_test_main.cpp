// Tasks deliver their results through the event loop, so every test program of this
// folder runs inside a QCoreApplication.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "rsahelper.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The session engine does this once before any check; the tests alike.
  rsaInit();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
