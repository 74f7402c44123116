// The service parent over a real protected child, for the tests that launch one: a private
// machine (its pipes, its Windows folder) and a private ProgramData whose install folder holds
// the child double as the core image, told through "<image>.double.json" how to run; and the
// parent's dependencies over that image and the data folder (parent_dependencies.h), with the
// machine's own checks passing unless a test puts its own in. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/protected/service_parent.h"
#include "testing/identity/identity_test_support.h"
#include "testing/protected/parent_dependencies.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy::testing {

class LaunchedParentTest : public ::testing::Test {
 protected:
  explicit LaunchedParentTest(std::filesystem::perms data_mode = std::filesystem::perms(0700))
      : program_data_(data_mode) {}

  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_TRUE(platform::EnsurePipeFolder());
    std::filesystem::create_directories(Windows());
    std::filesystem::permissions(Windows(), std::filesystem::perms(0755));
    std::filesystem::create_directories(Install());
    std::filesystem::permissions(Install(), std::filesystem::perms(0755));
    std::filesystem::copy_file(VANTORA_PROTECTED_CHILD_DOUBLE, Image());
  }

  std::filesystem::path Windows() const { return machine_.path() / "tools"; }
  std::filesystem::path Install() const { return Setting().Install(); }
  std::filesystem::path Image() const { return Setting().Image(); }
  std::filesystem::path Data() const { return program_data_.data(); }

  // How the child double runs: with the bootstrap doubles (exiting with `exit_code` after a clean
  // run), or with the product's own runner.
  void Tell(int exit_code, bool product_runner = false) {
    fs::TestTempDir::Write(
        Image().string() + ".double.json",
        nlohmann::json{
            {"caller", caller_}, {"exitCode", exit_code}, {"productRunner", product_runner}}
            .dump());
  }

  // The parent's dependencies over the image and the data folder; each machine check counts its
  // calls in `calls_` and passes; the child made last is `child_`.
  WindowsV1ParentDependencies Dependencies() {
    return LaunchedParentDependencies(
        Setting(), [this](const char* name) { ++calls_[name]; },
        [this](std::shared_ptr<ProtectedChild> child) { child_ = std::move(child); });
  }
  LaunchedParentSetting Setting() const {
    return {program_data_.program_data(), Windows(), caller_};
  }

  std::shared_ptr<WindowsV1Parent> Parent() { return Parent(Dependencies()); }
  static std::shared_ptr<WindowsV1Parent> Parent(WindowsV1ParentDependencies d) {
    auto parent = WindowsV1Parent::Prepare(std::move(d));
    return parent ? *parent : nullptr;
  }

  // A bound for a whole launch that only a hang reaches.
  static ScopedContext Live() {
    return WithTimeout(Context::Background(), std::chrono::seconds(80));
  }

  platform::testing::ScopedMachineRoot machine_;
  PrivateProgramData program_data_;
  const std::string caller_ = platform::SidForUid(4242).ToString();
  std::map<std::string, int> calls_;
  std::shared_ptr<ProtectedChild> child_;
};

}  // namespace vantora::protecteddeploy::testing
