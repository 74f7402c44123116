/*
 * Runs the emulated service against a temporary machine root, so each test starts with no table.
 * Most tests seed a table and then read it back through CallEffectiveNrpt or
 * QueryIpEnabledAdapters, which covers the JSON readers and the stored file together. The last one
 * seeds through the command-line tool instead, to show that two processes share the table.
 */
#include "client/runtime/platform/wmi/wmi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wmi/emulated_table.h"

namespace vantora::platform::wmi {
namespace {

using namespace std::chrono_literals;

// The order matters: the tests pick InterfaceIndex as properties[1] and IPEnabled as
// properties[2]. `late` sits beside `properties` because it steers the enumerator and is no
// property of the adapter.
nlohmann::json Adapter(const std::string& id, int index, bool late = false) {
  return {{"properties",
           {{{"name", "SettingID"}, {"cim", kCimString}, {"vt", kVtBstr}, {"value", id}},
            {{"name", "InterfaceIndex"}, {"cim", kCimUint32}, {"vt", kVtI4}, {"value", index}},
            {{"name", "IPEnabled"}, {"cim", kCimBoolean}, {"vt", kVtBool}, {"value", true}}}},
          {"late", late}};
}

TEST(WmiTest, AnEmptyMachineHasNoRulesAndNoAdapters) {
  machine_test::TempMachineRoot root;
  Result<NrptCall> call = CallEffectiveNrpt(Context::Background());
  ASSERT_TRUE(call) << call.error().Text();
  EXPECT_FALSE(call->failed);
  ASSERT_TRUE(call->output);
  // Asserted, not expected, because the next lines index both properties.
  ASSERT_EQ(call->output->properties.size(), 2u);
  EXPECT_EQ(call->output->properties[0].name, u"ReturnValue");
  EXPECT_EQ(call->output->properties[1].value.vt, kVtNull);

  auto adapters = QueryIpEnabledAdapters(Context::Background());
  ASSERT_TRUE(adapters);
  // With no rows the first call already reports the end.
  EXPECT_EQ((*adapters)->Next(Context::Background(), 250ms).hresult, kSFalse);
}

TEST(WmiTest, SeededRowsComeBackAsTheServiceDeliversThem) {
  machine_test::TempMachineRoot root;
  // Becomes an object nested in cmdletOutput, so reading it back exercises the recursion between
  // ReadObject and ReadProperty.
  nlohmann::json rule = {
      {"properties",
       {{{"name", "Namespace"}, {"cim", kCimString}, {"vt", kVtBstr}, {"value", ".corp"}},
        {{"name", "NameServers"},
         {"cim", kCimFlagArray | kCimString},
         {"vt", kVtArray | kVtBstr},
         {"value", {"10.0.0.1", "10.0.0.2"}}}}}};
  nlohmann::json table = {
      {"nrpt",
       {{"output",
         {{"properties",
           {{{"name", "ReturnValue"}, {"cim", kCimUint32}, {"vt", kVtI4}, {"value", 0}},
            {{"name", "cmdletOutput"},
             {"cim", kCimFlagArray | kCimObject},
             {"vt", kVtArray | kVtUnknown},
             {"value", {rule}}}}}}}}},
      {"adapters", {{"rows", {Adapter("{A}", 7), Adapter("{B}", 9, true)}}}}};
  ASSERT_TRUE(SeedEmulatedTable(table));

  Result<NrptCall> call = CallEffectiveNrpt(Context::Background());
  ASSERT_TRUE(call);
  const Variant& out = call->output->properties[1].value;
  ASSERT_EQ(out.objects.size(), 1u);
  const Property& servers = out.objects[0].properties[1];
  EXPECT_EQ(servers.value.vt, kVtArray | kVtBstr);
  ASSERT_EQ(servers.value.elements.size(), 2u);
  EXPECT_EQ(servers.value.elements[1].text, u"10.0.0.2");

  auto adapters = QueryIpEnabledAdapters(Context::Background());
  ASSERT_TRUE(adapters);
  NextBatch first = (*adapters)->Next(Context::Background(), 250ms);
  EXPECT_EQ(first.hresult, kSOk);
  ASSERT_EQ(first.objects.size(), 1u);
  EXPECT_EQ(first.objects[0].properties[1].value.bits, 7u);
  // JSON true comes back as the 16-bit VARIANT_TRUE, not as 1.
  EXPECT_EQ(first.objects[0].properties[2].value.bits, 0xFFFFu);
  // The second adapter is late: the enumerator times out rather than delivering it.
  EXPECT_EQ((*adapters)->Next(Context::Background(), 250ms).hresult, kWbemSTimedOut);
}

TEST(WmiTest, AFailedStepIsReportedWithItsResult) {
  machine_test::TempMachineRoot root;
  // `method` precedes the exec step, so the call ends there and carries no output.
  ASSERT_TRUE(SeedEmulatedTable({{"nrpt", {{"fail", "method"}, {"hresult", -5}}}}));
  Result<NrptCall> call = CallEffectiveNrpt(Context::Background());
  ASSERT_TRUE(call);
  EXPECT_EQ(call->failed, NrptStep::kMethod);
  // The negative result keeps its sign on the way through the file.
  EXPECT_EQ(call->hresult, -5);
  EXPECT_FALSE(call->output);

  EXPECT_FALSE(SeedEmulatedTable({{"nrpt", {{"fail", "nowhere"}}}}));
  // The only property has a `cim` but no name.
  EXPECT_FALSE(SeedEmulatedTable({{"adapters", {{"rows", {{{"properties", {{{"cim", 8}}}}}}}}}}));
  // Seeding refuses every table the query would refuse.
  EXPECT_FALSE(SeedEmulatedTable({{"adapters", 5}}));
  // Here `rows` is an object keyed by "first", not a list; iterating it would otherwise accept the
  // adapter as a row.
  EXPECT_FALSE(SeedEmulatedTable({{"adapters", {{"rows", {{"first", Adapter("{D}", 4)}}}}}}));
  // A table that makes the query fail is itself valid: seeding accepts it, and the error appears
  // only when the query runs.
  ASSERT_TRUE(SeedEmulatedTable({{"adapters", {{"fail", -1}}}}));
  EXPECT_FALSE(QueryIpEnabledAdapters(Context::Background()));
}

TEST(WmiTest, TheMachineToolSeedsWhatAnotherProcessReads) {
  machine_test::TempMachineRoot root;
  const std::filesystem::path file = root.path() / "seed.json";
  { std::ofstream(file) << nlohmann::json{{"adapters", {{"rows", {Adapter("{C}", 3)}}}}}.dump(); }
  // The temporary stream above is destroyed at the end of its statement, so the JSON is flushed
  // before the tool opens the file.
  ASSERT_EQ(machine_test::RunProgram(VANTORA_MACHINE_TOOL,
                                     {"vantora-machine", "wmi", "seed", file.string()})
                .exit_code,
            0);
  auto adapters = QueryIpEnabledAdapters(Context::Background());
  ASSERT_TRUE(adapters);
  EXPECT_EQ((*adapters)->Next(Context::Background(), 250ms).objects.size(), 1u);
  machine_test::ProgramResult shown =
      machine_test::RunProgram(VANTORA_MACHINE_TOOL, {"vantora-machine", "wmi", "show"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_NE(shown.out.find("{C}"), std::string::npos);
  // An unknown subcommand has to show in the exit code, which is what scripts see.
  EXPECT_NE(
      machine_test::RunProgram(VANTORA_MACHINE_TOOL, {"vantora-machine", "wmi", "bogus"}).exit_code,
      0);
}

}  // namespace
}  // namespace vantora::platform::wmi
