// Test-only protected child: the child entry of child_double_entry.h as a program of its own.
#include "testing/protected/child_double_entry.h"

int main(int argc, char** argv) {
  return vantora::protecteddeploy::testing::RunProtectedChildDouble(argc, argv);
}
