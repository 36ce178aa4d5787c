#include <QCoreApplication>
#include <gtest/gtest.h>

// The Linux platform's tests need a Qt application object for the event loop.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
