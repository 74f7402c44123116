// The service parent over a real protected child, for the tests that launch one: a private
// machine (its pipes, its Windows folder) and a private ProgramData whose install folder holds
// the child double as the core image (hashed for the launch), told through "<image>.double.json"
// how to run; and the parent's dependencies as the installed parent composes them, over that
// image and the data folder, with the machine's own checks (authority, deployment, baseline,
// network audit) passing unless a test puts its own in. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/test_support.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/protected/entries.h"
#include "client/runtime/protected/service_parent.h"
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
    const crypto::Sha256Digest d = crypto::Sha256(fs::TestTempDir::Read(Image()));
    std::copy(d.begin(), d.end(), digest_.begin());
  }

  std::filesystem::path Windows() const { return machine_.path() / "tools"; }
  std::filesystem::path Install() const {
    return program_data_.program_data() / "Program Files" / "Vantora";
  }
  std::filesystem::path Image() const { return Install() / "vantora-core.exe"; }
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
  // calls in `calls_` and passes.
  WindowsV1ParentDependencies Dependencies() {
    auto ok = [this](const char* name) {
      return [this, name](const Context&) {
        ++calls_[name];
        return OkStatus();
      };
    };
    WindowsV1ParentDependencies d;
    d.authorize = ok("authorize");
    d.deployment = ok("deployment");
    d.baseline = ok("baseline");
    d.no_publication = [this](const Context&) { return WindowsV1NoPublication(Data()); };
    d.retired_network = ok("retired_network");
    d.release_audit = ok("release_audit");
    d.release_deployment = ok("release_deployment");
    d.pipe = [](const Context& ctx) -> Result<std::shared_ptr<ProtectedLaunchListener>> {
      auto made = PrepareServiceProtectedLaunchPipe(ctx);
      if (!made) return made.error();
      return std::shared_ptr<ProtectedLaunchListener>(std::move(*made));
    };
    d.child = [this](const Context& ctx,
                     std::string_view pipe) -> Result<std::shared_ptr<ProtectedChild>> {
      ProtectedChildSpec spec;
      spec.image = Image();
      spec.owner = "S-1-5-18";
      spec.args = {std::string(kChildEntryVerb), std::string(kLaunchPipeFlag), std::string(pipe)};
      spec.digest = digest_;
      spec.trust = [](const Context&, const std::filesystem::path&) { return OkStatus(); };
      auto made = ProtectedChild::Create(
          ctx, spec, {program_data_.program_data(), Install().parent_path(), Windows()});
      if (!made) return made.error();
      child_ = std::move(*made);
      return child_;
    };
    d.capture = [this](const Context&, ProtectedChild& child, std::string_view token,
                       std::string_view) {
      return PrepareServiceProtectedSupervisorRetirement(
          Data(), token, caller_,
          {[&child](const Context& c) { return child.Live(c); },
           [&child](const Context& c) { return child.Exited(c); },
           [](const Context&) { return OkStatus(); }});
    };
    // The request runs under a budget of its own: the parent's five seconds are a product figure
    // that a machine loaded by parallel test runs may exceed, and the test must not depend on it.
    d.stop = [](const Context&, std::string_view pipe, std::shared_ptr<ProtectedLaunchPeer> peer,
                const Bytes32& token, std::string_view epoch) {
      ScopedContext own = WithTimeout(Context::Background(), std::chrono::seconds(60));
      return RequestWindowsV1ServiceParentStop(own.ctx, pipe, std::move(peer), token, epoch);
    };
    return d;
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
  Bytes32 digest_{};
  std::map<std::string, int> calls_;
  std::shared_ptr<ProtectedChild> child_;
};

}  // namespace vantora::protecteddeploy::testing
