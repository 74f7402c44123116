// netsh and route print list the emulated interface table as a Russian Windows does, in code
// page 866.
#include <gtest/gtest.h>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/systools/oem_text.h"
#include "client/runtime/platform/systools/systools.h"

namespace vantora::platform {
namespace {

using machine_test::RunProgram;

// Seeds one machine for the tests below, with rows picked to differ in what the tools look at: a
// loopback row, an Ethernet row with address and gateway, a tunnel without an address, a row that
// is down and has a Cyrillic name, and an absent row. Changing a row changes the expected texts of
// both listing tests.
class NetshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    ASSERT_TRUE(net_test::NetSeed()
                    .Interface({.index = 1, .alias = "Loopback Pseudo-Interface 1", .type = 24})
                    .Interface({.index = 7, .alias = "Ethernet", .description = "Intel(R) PRO"})
                    .Interface({.index = 12,
                                .alias = "wg0",
                                .description = "WireGuard Tunnel",
                                .type = 53,
                                .oper_status = 1})
                    .Interface({.index = 14, .alias = "Беспроводная сеть", .oper_status = 2})
                    .Interface({.index = 20,
                                .alias = "Gone",
                                .oper_status = 6,
                                .presence = "absent",
                                .device = false})
                    .Address(7, "192.168.1.10/24")
                    .Route({.destination = "0.0.0.0/0", .index = 7, .next_hop = "192.168.1.1"})
                    .Route({.destination = "10.8.0.0/16", .index = 12, .metric = 5})
                    .Apply(Context::Background()));
  }

  // As a member it is built before SetUp runs and lives until the test is over, so the tools and
  // the seeded tables have their machine root all that time.
  machine_test::TempMachineRoot root_;
};

// Rows 1 and 20 must be missing, being loopback and absent. wg0 has type 53, not Ethernet, and so
// shows as "Внутренний"; row 14 has operational status 2 and shows as "Отключен".
TEST_F(NetshTest, ShowInterfaceListsPresentAdaptersInCodePage866) {
  machine_test::ProgramResult result =
      RunProgram(*SystemTool("netsh.exe"), {"netsh", "interface", "show", "interface"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The whole output is compared, so column widths, row order and blank lines are fixed by this
  // text too.
  const std::string expected_utf8 =
      "\r\n"
      "Состояние адм. Состояние      Тип              Имя интерфейса\r\n"
      "-------------------------------------------------------------------------\r\n"
      "Разрешен       Подключен      Выделенный       Ethernet\r\n"
      "Разрешен       Подключен      Внутренний       wg0\r\n"
      "Разрешен       Отключен       Выделенный       Беспроводная сеть\r\n"
      "\r\n";
  EXPECT_EQ(result.out, EncodeOem(expected_utf8));
  // "Подключен" as code page 866 bytes: one byte per letter, none of them UTF-8.
  EXPECT_NE(result.out.find("\x8f\xae\xa4\xaa\xab\xee\xe7\xa5\xad"), std::string::npos);
}

// One word too few, another command and one word too many: the tool must match the full command,
// not its beginning.
TEST_F(NetshTest, OtherCommandsAreRefused) {
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"netsh", "interface", "show"},
           {"netsh", "advfirewall", "reset"},
           {"netsh", "interface", "show", "interface", "extra"}}) {
    machine_test::ProgramResult result = RunProgram(*SystemTool("netsh"), argv);
    EXPECT_EQ(result.exit_code, 1) << argv.size();
    // "Ethernet" can only come from a listed row, as the refused commands do not contain it.
    EXPECT_EQ(result.out.find("Ethernet"), std::string::npos);
  }
}

// Unlike the netsh listing, this one includes the loopback row; the absent row is still left out
// and the one that is down stays in.
TEST_F(NetshTest, RoutePrintListsInterfacesAndIpv4Routes) {
  machine_test::ProgramResult result = RunProgram(*SystemTool("route.exe"), {"route", "print"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string rule = std::string(75, '=') + "\r\n";
  const std::string expected_utf8 =
      // Without a description of its own, an emulated row describes itself by its link name.
      rule + "Список интерфейсов\r\n" +
      "  1...........................if1\r\n"
      "  7...........................Intel(R) PRO\r\n"
      " 12...........................WireGuard Tunnel\r\n"
      " 14...........................if14\r\n" +
      rule + "\r\nIPv4 таблица маршрута\r\n" + rule + "Активные маршруты:\r\n" +
      "Сетевой адрес           Маска сети      Адрес шлюза       Интерфейс  Метрика\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.10     25\r\n"
      "         10.8.0.0      255.255.0.0          On-link         On-link     30\r\n" +
      rule + "Постоянные маршруты:\r\n  Отсутствует\r\n";
  EXPECT_EQ(result.out, EncodeOem(expected_utf8));
  EXPECT_EQ(RunProgram(*SystemTool("route"), {"route", "add"}).exit_code, 1);
}

}  // namespace
}  // namespace vantora::platform
