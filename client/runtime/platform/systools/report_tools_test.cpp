// ipconfig and the support report's PowerShell scripts, run as programs the way the report runs
// them, answer from the emulated machine: its interface tables and DNS settings, its registry,
// its management service, its processes (a real one among them) and its event logs.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/platform/registry/registry.h"
#include "client/runtime/platform/systools/oem_text.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/platform/wmi/emulated_table.h"
#include "client/runtime/platform/wmi/wmi.h"

namespace vantora::platform {
namespace {

using machine_test::ProgramResult;
using machine_test::RunProgram;

// `part` stands somewhere in a tool's output.
void ExpectHolds(const std::string& out, std::string_view part) {
  // On a mismatch the whole output is printed after the missing part, since most expectations here
  // turn on column padding and line ends that the part alone would not explain.
  EXPECT_NE(out.find(part), std::string::npos) << part << "\n--- in ---\n" << out;
}

// Tests run the installed programs and read only their output and exit code. The seeds therefore
// have to reach the tools through the machine's stored state, not through memory shared with the
// test.
class ReportToolsTest : public ::testing::Test {
 protected:
  // Three interfaces cover the cases the tools treat differently: a loopback, a connected adapter
  // with addresses and a gateway, and a tunnel that is down and has no address. A test that needs
  // registry values, rules, processes or events adds them itself.
  void SetUp() override {
    // The program is named outright because the empty default means the one beside the running
    // executable, which here is the test binary.
    ASSERT_TRUE(InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
    // The tunnel's alias and description each match one of the patterns in the adapter script. Its
    // oper_status of 2 is what the tools show as unavailable media or as Disconnected.
    ASSERT_TRUE(
        net_test::NetSeed()
            .Interface({.index = 1, .alias = "Loopback Pseudo-Interface 1", .type = 24})
            .Interface(
                {.index = 7, .alias = "Ethernet", .description = "Intel(R) PRO", .metric6 = 25})
            .Interface({.index = 12,
                        .alias = "VantoraVuru-ab12",
                        .description = "Wintun Userspace Tunnel",
                        .type = 53,
                        .oper_status = 2})
            .Address(7, "192.168.1.10/24")
            .Address(7, "fe80::1%7/64")
            .Route({.destination = "0.0.0.0/0", .index = 7, .next_hop = "192.168.1.1"})
            .Apply(Context::Background()));
    // The row is read back for its GUID, which the DNS setter takes as the interface's identity
    // and the seed does not state.
    Result<InterfaceRow> ethernet = InterfaceByIndex(Context::Background(), 7);
    ASSERT_TRUE(ethernet);
    // Both servers go in as one comma-separated string. Each tool has to split it: ipconfig prints
    // one per line, the DNS script a list in braces.
    ASSERT_TRUE(SetInterfaceDnsSettings(
        Context::Background(), ethernet->guid,
        {.flags = kDnsSettingNameServer, .name_server = "1.1.1.1,8.8.8.8"}));
  }

  // The script as the report passes it: powershell -NoProfile -NonInteractive -Command <script>.
  static ProgramResult PowerShell(const std::string& script) {
    return RunProgram(*SystemTool("powershell.exe"),
                      {"powershell", "-NoProfile", "-NonInteractive", "-Command", script});
  }

  // As a member it is constructed before SetUp runs, so the tools and the seed find the temporary
  // root in place.
  machine_test::TempMachineRoot root_;
};

TEST_F(ReportToolsTest, IpconfigShowsTheAdaptersInCodePage866) {
  const ProgramResult all = RunProgram(*SystemTool("ipconfig.exe"), {"ipconfig", "/all"});
  ASSERT_EQ(all.exit_code, 0) << all.err;
  // Each entry is searched for on its own, so neither their order nor the lines between them are
  // checked. The "\r\n" before an adapter heading pins it to the start of a line. The std::string
  // wrappers give the braced list one element type, which the entry built with ComputerName()
  // needs.
  for (const std::string& line : {
           std::string("Настройка протокола IP для Windows\r\n"),
           "   Имя компьютера . . . . . . . . . : " + ComputerName() + "\r\n",
           std::string("\r\nАдаптер Ethernet Ethernet:\r\n\r\n"),
           std::string("   Описание . . . . . . . . . . . . : Intel(R) PRO\r\n"),
           std::string("   Локальный IPv6-адрес канала  . . : fe80::1%7\r\n"),
           std::string("   IPv4-адрес . . . . . . . . . . . : 192.168.1.10(Основной)\r\n"),
           std::string("   Маска подсети  . . . . . . . . . : 255.255.255.0\r\n"),
           std::string("   Основной шлюз  . . . . . . . . . : 192.168.1.1\r\n"),
           std::string("   DNS-серверы  . . . . . . . . . . : 1.1.1.1\r\n"
                       "                                       8.8.8.8\r\n"),
           std::string("\r\nНеизвестный адаптер VantoraVuru-ab12:\r\n\r\n"
                       "   Состояние среды  . . . . . . . . : Среда передачи недоступна.\r\n"),
       }) {
    // The literals are UTF-8 while the tool writes code page 866, so the expected text is
    // converted rather than the output.
    ExpectHolds(all.out, EncodeOem(line));
  }
  // The loopback was seeded, so its absence shows that ipconfig leaves it out. The word is ASCII
  // and needs no conversion.
  EXPECT_EQ(all.out.find("Loopback"), std::string::npos);
  // Without an argument too; anything else is refused.
  EXPECT_EQ(RunProgram(*SystemTool("ipconfig.exe"), {"ipconfig"}).out, all.out);
  EXPECT_EQ(RunProgram(*SystemTool("ipconfig.exe"), {"ipconfig", "/release"}).exit_code, 1);
}

// One script draws on three sources: the interface DNS settings from SetUp, the registry values
// and the policy rule seeded here.
TEST_F(ReportToolsTest, DnsScriptListsServersSettingsAndRules) {
  Result<RegCreated> key =
      CreateKey(Hive::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters");
  ASSERT_TRUE(key);
  // The search list is a single registry string, which the output must show as a list of two
  // suffixes.
  ASSERT_TRUE(SetValue(key->key, "SearchList", RegValue::Sz("corp.example,lab.example")));
  // Zero must print as False. No devolution level is set, and the output is expected to show 0 for
  // it.
  ASSERT_TRUE(SetValue(key->key, "UseDomainNameDevolution", RegValue::Dword(0)));
  // An object is described as a list of properties, each with its CIM type, variant type and
  // value. Namespace is a plain string; NameServers carries the array flag in both types, which is
  // why its value is a list and prints in braces.
  const nlohmann::json rule = {
      {"properties",
       {{{"name", "Namespace"}, {"cim", wmi::kCimString}, {"vt", wmi::kVtBstr}, {"value", ".corp"}},
        {{"name", "NameServers"},
         {"cim", wmi::kCimFlagArray | wmi::kCimString},
         {"vt", wmi::kVtArray | wmi::kVtBstr},
         {"value", {"10.0.0.1", "10.0.0.2"}}}}}};
  // The rule is wrapped the way a method call returns it: a ReturnValue of 0 beside cmdletOutput,
  // an array of objects that holds the rules.
  ASSERT_TRUE(wmi::SeedEmulatedTable(
      {{"nrpt",
        {{"output",
          {{"properties",
            {{{"name", "ReturnValue"}, {"cim", wmi::kCimUint32}, {"vt", wmi::kVtI4}, {"value", 0}},
             {{"name", "cmdletOutput"},
              {"cim", wmi::kCimFlagArray | wmi::kCimObject},
              {"vt", wmi::kVtArray | wmi::kVtUnknown},
              {"value", {rule}}}}}}}}}}));

  const ProgramResult dns = PowerShell(
      "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); "
      "Get-DnsClientServerAddress | Format-Table InterfaceAlias, InterfaceIndex, AddressFamily, "
      "ServerAddresses -AutoSize; Get-DnsClientGlobalSetting | Format-List *; "
      "Get-DnsClientNrptPolicy -Effective -ErrorAction SilentlyContinue | Format-Table -AutoSize");
  ASSERT_EQ(dns.exit_code, 0) << dns.err;
  // Column widths follow the widest cell: the loopback alias has 27 characters, so "Ethernet" is
  // padded to 27 and the index is right-aligned under its 14-character heading. The two IPv4 rows
  // must stand next to each other, with no IPv6 row between them, and an interface without servers
  // shows {}.
  ExpectHolds(dns.out,
              "InterfaceAlias              InterfaceIndex AddressFamily ServerAddresses\r\n"
              "--------------              -------------- ------------- ---------------\r\n"
              "Loopback Pseudo-Interface 1              1 IPv4          {}\r\n"
              "Ethernet                                 7 IPv4          {1.1.1.1, 8.8.8.8}\r\n");
  // Only IPv4 servers were set, yet the interface keeps its IPv6 row with an empty list.
  ExpectHolds(dns.out, "Ethernet                                 7 IPv6          {}\r\n");
  ExpectHolds(dns.out,
              "SuffixSearchList : {corp.example, lab.example}\r\n"
              "UseDevolution    : False\r\n"
              "DevolutionLevel  : 0\r\n");
  // Here the heading is the widest cell, so ".corp" is padded to the nine characters of
  // "Namespace".
  ExpectHolds(dns.out,
              "Namespace NameServers\r\n"
              "--------- -----------\r\n"
              ".corp     {10.0.0.1, 10.0.0.2}\r\n");
}

// Runs the same script against two sets of interfaces, to take both branches of its `if ($a)`.
TEST_F(ReportToolsTest, AdapterScriptFindsTheEngineAdapterOrSaysThereIsNone) {
  const std::string script =
      "$a = Get-NetAdapter -ErrorAction SilentlyContinue | Where-Object { "
      "$_.InterfaceDescription -like '*Wintun*' -or $_.Name -like '*Wintun*' -or $_.Name -like "
      "'*Vantora*' }; if ($a) { $a | Format-List * } else { 'No Wintun or Vantora adapter "
      "present' }; Get-NetIPInterface -ErrorAction SilentlyContinue | Format-Table "
      "InterfaceAlias, InterfaceIndex, AddressFamily, ConnectionState, NlMtu -AutoSize";
  const ProgramResult found = PowerShell(script);
  ASSERT_EQ(found.exit_code, 0) << found.err;
  // The leading blank line pins the block's start, and the four properties must follow each other
  // in this order with their colons aligned.
  ExpectHolds(found.out,
              "\r\nName                 : VantoraVuru-ab12\r\n"
              "InterfaceDescription : Wintun Userspace Tunnel\r\n"
              "ifIndex              : 12\r\n"
              "Status               : Disconnected\r\n");
  // The second command prints aliases, not descriptions, so Ethernet's description could only come
  // from the adapter list. Its absence shows that the filter works.
  EXPECT_EQ(found.out.find("Intel(R) PRO"), std::string::npos) << found.out;
  ExpectHolds(found.out, "Ethernet                                 7 IPv4          Connected");

  // This relies on Apply replacing the earlier interfaces: the seed names Ethernet alone, and the
  // tunnel must be gone afterwards.
  ASSERT_TRUE(net_test::NetSeed()
                  .Interface({.index = 7, .alias = "Ethernet", .description = "Intel(R) PRO"})
                  .Apply(Context::Background()));
  const ProgramResult none = PowerShell(script);
  ASSERT_EQ(none.exit_code, 0) << none.err;
  // The notice has to be the very first text, without a blank line before it. The interface table
  // may still follow, hence starts_with.
  EXPECT_TRUE(none.out.starts_with("No Wintun or Vantora adapter present\r\n")) << none.out;
}

// Combines a live process with entries of the emulated list, because the script has to report both
// in one table.
TEST_F(ReportToolsTest, ProcessScriptListsTheNamedProcessesRunningAndListed) {
  // A real process named xray, and ones the emulated process list holds (with ids above the
  // largest a Linux process can have, so no real process is taken for them).
  fs::TestTempDir dir;
  // A copy of sleep under the name xray gives a real process that the script's name filter can
  // find.
  const std::filesystem::path xray = dir.path() / "xray";
  std::filesystem::copy_file("/bin/sleep", xray);
  SpawnOptions options;
  options.exe = xray;
  // The 600 seconds only have to outlast the listing; the test ends the process itself.
  options.argv = {"xray", "600"};
  Result<Child> child = Spawn(Context::Background(), std::move(options));
  ASSERT_TRUE(child) << child.error().Text();
  // One entry is asked for by the script and one is not. The names carry ".exe", which must be
  // dropped both for the comparison and in the table.
  ASSERT_TRUE(WriteMachineFile(MachinePath("processes.json"),
                               R"([{"pid": 4999999, "name": "vantora_client.exe"},
                                   {"pid": 4999998, "name": "happ.exe"}])"));

  const ProgramResult listed = PowerShell(
      "Get-Process -Name 'vantora-core', 'vantora_client', 'vantora-guard', 'xray' -ErrorAction "
      "SilentlyContinue | Format-Table Id, ProcessName, WorkingSet, CPU, StartTime -AutoSize | "
      "Out-String");
  // The process is ended and waited for before the listing is checked, so a failed expectation
  // cannot leave it running. The results are ignored because this is only cleanup.
  IgnoreError(child->Terminate());
  IgnoreError(Wait(*child, Context::Background()));
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  ExpectHolds(listed.out, "Id ProcessName");
  // The running one with its figures, the listed one without; nothing of another name.
  const std::regex running(" *" + std::to_string(child->Pid()) +
                           R"( xray +\d+ +\d+,\d\d \d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\r)");
  EXPECT_TRUE(std::regex_search(listed.out, running)) << listed.out;
  // Nothing but blanks may follow the name up to the line end, so the missing figures are left
  // empty and not shown as zeros.
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"(4999999 vantora_client *\r)")))
      << listed.out;
  EXPECT_EQ(listed.out.find("happ"), std::string::npos);
}

TEST_F(ReportToolsTest, EventScriptPrintsTheServicesEventsNewestFirst) {
  const std::string event_script =
      "$e = @(); try { $e += Get-WinEvent -LogName System -MaxEvents 200 -ErrorAction Stop } "
      "catch {}; $e | Sort-Object TimeCreated -Descending";
  // Runs before any event file is written, so the exact comparison covers a machine without logs.
  const ProgramResult empty = PowerShell(event_script);
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "(No matching Vantora service events found in recent Windows event logs)\r\n");

  // Builds one event in the Windows event schema. The body is inserted as it is, so callers must
  // pass well-formed XML with its entities already escaped. The Qualifiers attribute checks that
  // the ID is taken from the element's text.
  auto event = [](std::string_view provider, int id, std::string_view at, std::string_view body) {
    return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
           "<Provider Name='" +
           std::string(provider) + "'/><EventID Qualifiers='16384'>" + std::to_string(id) +
           "</EventID><TimeCreated SystemTime='" + std::string(at) + "'/></System>" +
           std::string(body) + "</Event>\n";
  };
  ASSERT_TRUE(EnsureMachineFolder(MachinePath("eventlog")));
  // Only the first event qualifies. The second has the right provider but does not mention
  // Vantora; the third mentions it but comes from another provider. The data also varies between
  // named and unnamed items, and the times between having a fraction and none.
  ASSERT_TRUE(WriteMachineFile(
      MachinePath("eventlog/System.xml"),
      "<Events>" +
          event("Service Control Manager", 7036, "2026-03-01T10:00:00.0000000Z",
                "<EventData><Data Name='param1'>Vantora Network Host</Data>"
                "<Data Name='param2'>running</Data></EventData>") +
          event("Service Control Manager", 7036, "2026-03-01T11:00:00Z",
                "<EventData><Data>Print Spooler</Data><Data>stopped</Data></EventData>") +
          event("Kernel-General", 12, "2026-03-01T12:00:00Z",
                "<EventData><Data>Vantora mentioned elsewhere</Data></EventData>") +
          "</Events>"));
  // This log has no enclosing Events element, and its event carries a rendered message in place of
  // data. The blanks around the message must be trimmed and "&amp;" decoded.
  ASSERT_TRUE(WriteMachineFile(
      MachinePath("eventlog/Application.xml"),
      event("Application Error", 1000, "2026-03-01T10:30:00Z",
            "<RenderingInfo Culture='ru-RU'><Message>  Faulting application xray.exe &amp; "
            "more  </Message></RenderingInfo>")));

  const ProgramResult found = PowerShell(event_script);
  ASSERT_EQ(found.exit_code, 0) << found.err;
  // The logs are merged by time, so the Application event of 10:30 precedes the System event of
  // 10:00. The clock digits stay open because the output uses local time. Without a message, the
  // data items are joined by a blank: "Vantora Network Host running".
  const std::regex lines(
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[Application Error\] \(ID 1000\): Faulting application xray\.exe & more\r\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[Service Control Manager\] \(ID 7036\): Vantora Network Host running\r\n)");
  // The whole output has to match, so one extra line, such as the spooler's, fails the test.
  EXPECT_TRUE(std::regex_match(found.out, lines)) << found.out;
}

}  // namespace
}  // namespace vantora::platform
