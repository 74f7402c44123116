// Two processes on one machine: values written by one are read by the other, both ways, and a
// fault rule set by one process applies to the other's calls.
#include <gtest/gtest.h>

#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::platform {
namespace {

using machine_test::RunProgram;

const std::filesystem::path kTool = VANTORA_MACHINE_TOOL;

TEST(RegistryProcessTest, ValuesRoundTripBetweenProcesses) {
  machine_test::TempMachineRoot root;

  Result<RegCreated> created = CreateKey(Hive::kLocalMachine, "SOFTWARE\\Vantora");
  ASSERT_TRUE(created);
  ASSERT_TRUE(SetValue(created->key, "DisplayVersion", RegValue::Sz("0.11.2 — тест")));
  machine_test::ProgramResult got = RunProgram(
      kTool, {"vantora-machine", "reg", "get", "hklm\\software\\vantora", "displayversion"});
  ASSERT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "{\"data\":\"0.11.2 — тест\",\"type\":\"REG_SZ\"}\n");

  // The other way, in the current user's hive (the child runs as the same user).
  machine_test::ProgramResult set =
      RunProgram(kTool, {"vantora-machine", "reg", "set", "HKCU\\Software\\Vantora",
                         "AutostartConfigured", "REG_DWORD", "1"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  set = RunProgram(kTool, {"vantora-machine", "reg", "set", "HKCU\\Software\\Vantora", "Servers",
                           "REG_MULTI_SZ", R"(["10.0.0.1", "10.0.0.2"])"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  Result<RegKey> key = OpenKey(Hive::kCurrentUser, "Software\\Vantora");
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(*QueryValue(*key, "AutostartConfigured")->AsDword(), 1u);
  EXPECT_EQ(*QueryValue(*key, "Servers")->AsMultiSz(),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  // Deleted by the other process: gone here too.
  ASSERT_EQ(
      RunProgram(kTool, {"vantora-machine", "reg", "delete", "HKCU\\Software\\Vantora", "Servers"})
          .exit_code,
      0);
  EXPECT_EQ(QueryValue(*key, "Servers").error().WinCode(), 2u);
}

TEST(RegistryProcessTest, RuleFromAnotherProcessDeniesAKey) {
  machine_test::TempMachineRoot root;
  ASSERT_TRUE(
      CreateKey(Hive::kLocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient"));
  ASSERT_EQ(RunProgram(kTool, {"vantora-machine", "fault", "fail", "registry.open_key", "5",
                               "count", "0", "match", "DNSClient"})
                .exit_code,
            0);
  Result<RegKey> denied =
      OpenKey(Hive::kLocalMachine, "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().WinCode(), 5u);
  machine_test::ProgramResult tool_view =
      RunProgram(kTool, {"vantora-machine", "reg", "get",
                         "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient", "x"});
  EXPECT_EQ(tool_view.exit_code, 1);
  EXPECT_NE(tool_view.err.find("(code 5)"), std::string::npos) << tool_view.err;
}

}  // namespace
}  // namespace vantora::platform
