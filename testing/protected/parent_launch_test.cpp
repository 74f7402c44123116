// The service parent launching a real protected child (the child double, started suspended in
// its job from a hashed image) with the deployment switch cleared: Start through the launch pipe,
// the handoff and the capture of the child's real host.token; VerifyReady; Finish through the
// stop channel and the retirement, with the child's exit code deciding the result.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/test_support.h"
#include "client/runtime/platform/pipe/pipe_server.h"
#include "client/runtime/protected/entries.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/service_parent.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

namespace stdfs = std::filesystem;

class ParentLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    ASSERT_TRUE(platform::EnsurePipeFolder());
    stdfs::create_directories(Windows());
    stdfs::permissions(Windows(), stdfs::perms(0755));
    stdfs::create_directories(Install());
    stdfs::permissions(Install(), stdfs::perms(0755));
    stdfs::copy_file(VANTORA_PROTECTED_CHILD_DOUBLE, Image());
    const std::string bytes = fs::TestTempDir::Read(Image());
    crypto::Sha256Digest d = crypto::Sha256(bytes);
    std::copy(d.begin(), d.end(), digest_.begin());
  }
  stdfs::path Windows() const { return machine_.path() / "tools"; }
  stdfs::path Install() const { return program_data_.program_data() / "Program Files" / "Vantora"; }
  stdfs::path Image() const { return Install() / "vantora-core.exe"; }
  void Tell(int exit_code, bool product_runner = false) {
    fs::TestTempDir::Write(
        Image().string() + ".double.json",
        nlohmann::json{
            {"caller", caller_}, {"exitCode", exit_code}, {"productRunner", product_runner}}
            .dump());
  }

  std::shared_ptr<WindowsV1Parent> Parent() {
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
    d.no_publication = [this](const Context&) {
      return WindowsV1NoPublication(program_data_.data());
    };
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
      spec.trust = [](const Context&, const stdfs::path&) { return OkStatus(); };
      auto made = ProtectedChild::Create(
          ctx, spec, {program_data_.program_data(), Install().parent_path(), Windows()});
      if (!made) return made.error();
      child_ = std::move(*made);
      return child_;
    };
    d.capture = [this](const Context&, ProtectedChild& child, std::string_view token,
                       std::string_view) {
      return PrepareServiceProtectedSupervisorRetirement(
          program_data_.data(), token, caller_,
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
    auto parent = WindowsV1Parent::Prepare(d);
    return parent ? *parent : nullptr;
  }
  ScopedContext Live() const {
    return WithTimeout(Context::Background(), std::chrono::seconds(80));
  }

  platform::testing::ScopedMachineRoot machine_;
  testing::PrivateProgramData program_data_;
  const std::string caller_ = platform::SidForUid(4242).ToString();
  Bytes32 digest_{};
  std::map<std::string, int> calls_;
  std::shared_ptr<ProtectedChild> child_;
};

TEST_F(ParentLaunchTest, StartsServesAndFinishesOnAStop) {
  Tell(0);
  auto parent = Parent();
  ASSERT_TRUE(parent);
  ScopedContext live = Live();
  Status started = parent->Start(live.ctx);
  ASSERT_TRUE(started) << parent->StartupStage();
  EXPECT_TRUE(stdfs::exists(program_data_.data() / "host.token"));
  EXPECT_TRUE(parent->VerifyReady(live.ctx));
  ASSERT_TRUE(parent->Finish(live.ctx, /*stop_requested=*/true));
  EXPECT_TRUE(parent->Retired());
  EXPECT_FALSE(stdfs::exists(program_data_.data() / "host.token"));
  EXPECT_EQ(calls_["release_deployment"], 1);
  EXPECT_FALSE(parent->VerifyReady(live.ctx));
}

TEST_F(ParentLaunchTest, AChildExitingWithThreeIsReportedButRetired) {
  Tell(3);
  auto parent = Parent();
  ASSERT_TRUE(parent);
  ScopedContext live = Live();
  ASSERT_TRUE(parent->Start(live.ctx)) << parent->StartupStage();
  Status finished = parent->Finish(live.ctx, true);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().Is(ErrWindowsV1Parent));
  EXPECT_NE(finished.error().Text(), "protected_parent_retirement_unconfirmed");
  EXPECT_TRUE(parent->Retired());
}

// Without a stop request the child is terminated; everything is retired all the same.
TEST_F(ParentLaunchTest, AnUnrequestedFinishTerminatesTheChild) {
  Tell(0);
  auto parent = Parent();
  ASSERT_TRUE(parent);
  ScopedContext live = Live();
  ASSERT_TRUE(parent->Start(live.ctx)) << parent->StartupStage();
  Status finished = parent->Finish(live.ctx, false);
  EXPECT_TRUE(finished.error().Is(ErrWindowsV1Parent));
  EXPECT_TRUE(parent->Retired());
}

// The child's own entry with the product's runner: the service assembly builds the bootstrap from
// the handed-over token and finds no configuration to seal, so the seal fails, the handoff with
// it, and the child's start-up log holds the stage of each failure in order.
TEST_F(ParentLaunchTest, TheProductRunnerReachesTheServiceAssembly) {
  Tell(0, /*product_runner=*/true);
  fs::TestTempDir::Write(Install() / "owner.sid", caller_ + "\n");
  stdfs::permissions(Install() / "owner.sid", stdfs::perms(0644));
  // No protected TUN configuration is placed: the assembly's seal refuses, the first stage that
  // only the service assembly traces.
  auto parent = Parent();
  ASSERT_TRUE(parent);
  ScopedContext live = Live();
  EXPECT_FALSE(parent->Start(live.ctx));
  // The child gives up on its own after its last trace; an unrequested finish would end it at once.
  ASSERT_TRUE(child_);
  Result<int> exited = child_->Wait(live.ctx);
  ASSERT_TRUE(exited) << exited.error().Text();
  EXPECT_EQ(*exited, 1);
  ASSERT_TRUE(parent->Finish(live.ctx, /*stop_requested=*/false).error().Is(ErrWindowsV1Parent));
  EXPECT_TRUE(parent->Retired());
  std::vector<std::string> stages;
  const std::string log = fs::TestTempDir::Read(program_data_.data() / "service-startup.log");
  static const std::regex line(R"((^|\n)\S+ ([a-z_]+): protected_service_failure(?=\n))");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator();
       ++it) {
    stages.push_back((*it)[2]);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"assembly_seal", "child_bootstrap"})) << log;
  EXPECT_FALSE(stdfs::exists(program_data_.data() / "host.token"));
}

}  // namespace
}  // namespace vantora::protecteddeploy
