// The emulated engine across processes: a dynamic session's objects die with the process that
// opened it, persistent ones are seen by a new process.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/platform/wfp/wfp.h"
#include "testing/support/eventually.h"

namespace vantora::platform {
namespace {

const std::filesystem::path kTool = VANTORA_MACHINE_TOOL;

size_t FiltersNamed(const std::string& name) {
  Result<wfp_test::WfpDump> dump = wfp_test::DumpWfp();
  if (!dump) return 0;
  size_t n = 0;
  for (const WfpFilter& f : dump->filters) n += f.name == name ? 1 : 0;
  return n;
}

TEST(WfpProcessTest, DynamicObjectsDieWithTheirProcessPersistentOnesStay) {
  machine_test::TempMachineRoot root;
  Result<std::unique_ptr<WfpSession>> session = WfpSession::Open({.name = "persistent"});
  ASSERT_TRUE(session);
  WfpFilter persistent;
  persistent.name = "stays";
  persistent.layer = kWfpLayerAleAuthConnectV4;
  persistent.weight = WfpWeight::Uint64(3);
  persistent.flags = kWfpFlagPersistent;
  ASSERT_TRUE((*session)->AddFilter(persistent));
  ASSERT_TRUE((*session)->Close());

  machine_test::RunningProgram holder(kTool, {"vantora-machine", "wfp", "hold-dynamic", "goes"});
  ASSERT_GT(holder.pid(), 0);
  ASSERT_TRUE(vantora::testing::Eventually([] { return FiltersNamed("goes") == 1; },
                                           std::chrono::seconds(30)));
  ASSERT_EQ(::kill(holder.pid(), SIGKILL), 0);
  holder.Wait();
  EXPECT_EQ(FiltersNamed("goes"), 0u);
  EXPECT_EQ(FiltersNamed("stays"), 1u);

  // A new process lists the persistent filter (and nothing of the dead session).
  machine_test::ProgramResult shown =
      machine_test::RunProgram(kTool, {"vantora-machine", "wfp", "show", "filters"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  nlohmann::json filters = nlohmann::json::parse(shown.out);
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0]["name"], "stays");
  EXPECT_EQ(filters[0]["weight"]["value"], 3);
}

}  // namespace
}  // namespace vantora::platform
