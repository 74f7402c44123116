// GoogleTest entry for the UI tests: one offscreen Qt application for the whole program, and
// the source and build folders in the environment as every test of the project has them.
#include <gtest/gtest.h>

#include <QGuiApplication>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Offscreen and software rendering, also when the program is started by hand.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  if (qEnvironmentVariableIsEmpty("VANTORA_SOURCE_DIR")) {
    qputenv("VANTORA_SOURCE_DIR", VANTORA_TEST_SOURCE_DIR);
  }
  if (qEnvironmentVariableIsEmpty("VANTORA_BINARY_DIR")) {
    qputenv("VANTORA_BINARY_DIR", VANTORA_TEST_BINARY_DIR);
  }
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
