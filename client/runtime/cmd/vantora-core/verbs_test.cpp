#include "client/runtime/cmd/vantora-core/verbs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/runtime/cmd/vantora-core/module_verbs.h"

namespace vantora::core {
namespace {

// The program matches a verb before it hands the verb to the module, so each table row needs a
// handler in the module, and a module handler without a row would never be reached.
TEST(VerbsTest, TheModuleServesExactlyTheVerbsOfTheTable) {
  std::vector<std::string_view> table = VerbNames();
  std::vector<std::string_view> module = ModuleVerbNames();
  std::sort(table.begin(), table.end());
  std::sort(module.begin(), module.end());
  EXPECT_EQ(table, module);
  EXPECT_EQ(RunModuleVerb({"vantora-core", "--Host"}), kExitUsage);
}

}  // namespace
}  // namespace vantora::core
