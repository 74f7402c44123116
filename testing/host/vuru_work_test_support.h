// Test support for the service host's session: the machine data folder under a test's temp
// folder (with ProgramData pointing at it) and the engine work folder in it, opened and checked
// as the host opens it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "client/runtime/networkhost/crashguard/test_support.h"
#include "client/runtime/service/data_dir.h"
#include "testing/support/scoped_env.h"

namespace vantora::host::testing {

struct VuruWorkFolder {
  // Fails the test (fatally) when the work folder does not open.
  void Make(const std::filesystem::path& temp) {
    data = networkhost::crashguard::testing::MakeDataFolder(temp / "ProgramData");
    program_data.emplace("ProgramData", (temp / "ProgramData").string());
    path = data / "engine-work";
    Result<service::DataDir> opened = service::DataDir::Open(path);
    ASSERT_TRUE(opened) << opened.error().Text();
    dir = *opened;
  }

  std::filesystem::path data;  // <temp>/ProgramData/Vantora
  std::optional<vantora::testing::ScopedEnv> program_data;
  std::filesystem::path path;  // the engine work folder
  service::DataDir dir;
};

}  // namespace vantora::host::testing
