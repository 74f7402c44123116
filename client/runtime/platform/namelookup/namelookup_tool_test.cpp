// The machine tool seeds the emulated resolver that another process (this test) then asks.
#include <gtest/gtest.h>

#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/namelookup/namelookup.h"

namespace vantora::platform::namelookup {
namespace {

using machine_test::ProgramResult;

ProgramResult Tool(const std::vector<std::string>& args) {
  // RunProgram is given the whole argument vector, so the program's own name has to come first.
  std::vector<std::string> argv = {"vantora-machine"};
  argv.insert(argv.end(), args.begin(), args.end());
  return machine_test::RunProgram(VANTORA_MACHINE_TOOL, argv);
}

TEST(NameLookupToolTest, SeededAnswersReachOtherProcesses) {
  // Each Tool call is a separate process, so answers reach this one through the table under the
  // temporary root, which must outlive them all.
  machine_test::TempMachineRoot root;
  ASSERT_EQ(Tool({"resolver", "set", "Edge.Example.com", "203.0.113.7", "2001:db8::7"}).exit_code,
            0);
  auto got = Resolve(Context::Background(), "edge.example.com", Family::kIPv4);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ToString(), "203.0.113.7");

  // Without a family both addresses come back, in the order they were set.
  ProgramResult lookup = Tool({"resolver", "lookup", "edge.example.com"});
  EXPECT_EQ(lookup.exit_code, 0);
  EXPECT_EQ(lookup.out, "203.0.113.7\n2001:db8::7\n");

  ASSERT_EQ(Tool({"resolver", "clear"}).exit_code, 0);
  // This process has already read the table, so the failure shows that a change made by another
  // process is noticed.
  EXPECT_FALSE(Resolve(Context::Background(), "edge.example.com"));
  EXPECT_NE(Tool({"resolver", "set", "x.example.com", "not-an-address"}).exit_code, 0);
}

}  // namespace
}  // namespace vantora::platform::namelookup
