// One rule for tests that need root (a second account, files of other owners, namespaces):
// they skip with the same message when the suite runs as a normal user.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#define VANTORA_REQUIRE_ROOT()                                                  \
  do {                                                                          \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (the suite runs as root)"; \
  } while (false)
