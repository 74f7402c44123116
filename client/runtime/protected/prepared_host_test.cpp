/*
 * Tests the prepared host, the partly or fully prepared assembly host and the service seal. The
 * host tests use a real pipe listener and a controller double that counts shutdowns, so they can
 * tell whether a close reached the tunnel and how often. The seal tests write a valid
 * configuration and caller file, seal them, spoil one thing and expect the whole proof to fail.
 */
#include "client/runtime/protected/prepared_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client/runtime/host/pipe_listener.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/identity/identity_test_support.h"
#include "testing/protected/service_controller_double.h"
#include "testing/protectedtun/valid_configuration.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

namespace stdfs = std::filesystem;

constexpr char kCallerSid[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
// 64 characters ending in "5"; the wrong token tried below differs only in that last one.
const std::string kPreparedHostToken = std::string(63, 'd') + "5";

constexpr const char* kSealedConfiguration = ::vantora::testing::kValidProtectedTunConfiguration;

class PreparedHostTest : public ::testing::Test {
 protected:
  void SetUp() override { VANTORA_REQUIRE_ROOT(); }
  std::shared_ptr<host::Listener> Listener() {
    auto l = host::NewPipeListener();
    EXPECT_TRUE(l);
    // A failed creation is recorded by the expectation above and gives a null listener, so the
    // dereference is not reached.
    return l ? std::shared_ptr<host::Listener>(std::move(*l)) : nullptr;
  }
  platform::testing::ScopedMachineRoot machine_;
  testing::ServiceControllerDouble controller_;
  // One deadline of 60 seconds covers a whole test, building and closing included.
  ScopedContext live_ = WithTimeout(Context::Background(), std::chrono::seconds(60));
};

TEST_F(PreparedHostTest, AControllerWithoutStrictShutdownMakesNoServer) {
  host::Controller controller = controller_.Controller();
  // The double's controller otherwise makes a working host, as the next test shows, so this one
  // flag causes the refusal.
  std::get<host::ManagedTunnelMode>(controller.Mode).ManagedTunnel.Recovery->StrictShutdown = false;
  std::shared_ptr<host::Listener> listener = Listener();
  auto made =
      PreparedProtectedHost::Make(live_.ctx, kPreparedHostToken, listener, std::move(controller));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text(), "protected_tun_host_shutdown_required");
  // A refused controller is left alone: its tunnel is not shut down on the way out.
  EXPECT_EQ(controller_.shutdowns, 0);
  EXPECT_FALSE(ControllerAsksStrictShutdown(host::Controller{}));
  // Make does not close the listener when it refuses, so the test still owns that duty.
  listener->Close();
}

TEST_F(PreparedHostTest, TellsItsEpochToTheHolderOfItsTokenUntilClosed) {
  auto made = PreparedProtectedHost::Make(live_.ctx, kPreparedHostToken, Listener(),
                                          controller_.Controller());
  ASSERT_TRUE(made) << made.error().Text();
  Result<std::string> epoch = (*made)->PreparedIdentity(live_.ctx, kPreparedHostToken);
  ASSERT_TRUE(epoch);
  EXPECT_EQ(epoch->size(), 32u);
  EXPECT_FALSE((*made)->PreparedIdentity(live_.ctx, std::string(63, 'd') + "6"));
  // A strict close takes the tunnel down, which the count of one shows. The right token then gets
  // no identity either.
  EXPECT_TRUE((*made)->Close(live_.ctx));
  EXPECT_EQ(controller_.shutdowns, 1);
  EXPECT_FALSE((*made)->PreparedIdentity(live_.ctx, kPreparedHostToken));
}

// A host the preparation did not finish closes what it has and never reports success.
TEST_F(PreparedHostTest, APartlyMadeNativeHostClosesWhatExists) {
  struct Case {
    const char* what;
    bool listener;
    bool shutdown;
    int shutdowns;
  };
  // The last number is the count of shutdowns expected: one where a shutdown is set, whether or
  // not there is also a listener, and none otherwise.
  for (const Case& c : {Case{"nothing", false, false, 0}, Case{"a listener", true, false, 0},
                        Case{"a shutdown", false, true, 1}, Case{"both", true, true, 1}}) {
    testing::ServiceControllerDouble controller;
    NativeProtectedAssemblyHost native;
    std::shared_ptr<host::Listener> listener = c.listener ? Listener() : nullptr;
    native.listener = listener;
    if (c.shutdown) {
      // Takes the shutdown out of the double's own controller, so that calling it raises the
      // double's count.
      native.shutdown = std::get<host::ManagedTunnelMode>(controller.Controller().Mode)
                            .ManagedTunnel.Shutdown.function();
    }
    // The flag keeps its initial true, so even the row with both parts reports the error. The
    // exact text also shows that the steps themselves succeeded, since a second failure would have
    // been joined to it.
    EXPECT_EQ(native.Close(live_.ctx).error().Text(), "protected_tun_assembly_unconfirmed")
        << c.what;
    EXPECT_EQ(controller.shutdowns, c.shutdowns) << c.what;
    if (listener) {
      // A closed listener accepts nothing more, which proves that Close reached the listener and
      // did not just drop it.
      EXPECT_FALSE(listener->Accept()) << c.what;
    }
    EXPECT_FALSE(native.PreparedIdentity(live_.ctx, kPreparedHostToken)) << c.what;
    EXPECT_EQ(native.Serve().error().Text(), "protected_tun_assembly_unconfirmed") << c.what;
  }
}

TEST_F(PreparedHostTest, AFinishedNativeHostGoesThroughItsPreparedHost) {
  NativeProtectedAssemblyHost native;
  native.listener = Listener();
  // Fails if it is ever called, which would make the close below fail. With a prepared host
  // present, the tunnel must go down through that host alone.
  native.shutdown = [](const Context&) -> Status { return Error("not called directly"); };
  auto made = PreparedProtectedHost::Make(live_.ctx, kPreparedHostToken, native.listener,
                                          controller_.Controller());
  ASSERT_TRUE(made);
  native.host = *made;
  // The host is already set here, so only the flag holds the identity back; clearing it on the
  // next line is enough to release it.
  EXPECT_FALSE(native.PreparedIdentity(live_.ctx, kPreparedHostToken));
  native.initialization_unconfirmed = false;
  EXPECT_TRUE(native.PreparedIdentity(live_.ctx, kPreparedHostToken));
  EXPECT_TRUE(native.Close(live_.ctx));
  // One shutdown on the controller, reached through the prepared host's server.
  EXPECT_EQ(controller_.shutdowns, 1);
}

// Members are public because the lambdas of the table reach them through a plain reference to this
// class, which protected access would not allow.
class ServiceSealTest : public ::testing::Test {
 public:
  void SetUp() override {
    fs::TestTempDir::Write(dir_.path() / "owner.sid", std::string(kCallerSid) + "\n");
    fs::TestTempDir::Write(dir_.path() / "configuration.json", kSealedConfiguration);
  }
  std::shared_ptr<ProtectedServiceAssemblySeal> Seal() {
    // Believes any path, so a failed proof below comes from the seal or the file contents and not
    // from the owner or mode of the test folder.
    auto trusted = [](const stdfs::path&) { return true; };
    auto configuration =
        protectedtun::SealedConfiguration::Seal(dir_.path() / "configuration.json", trusted);
    auto caller = SealedProtectedAssemblyCaller::Seal(dir_.path(), trusted);
    EXPECT_TRUE(configuration);
    EXPECT_TRUE(caller);
    auto seal = std::make_shared<ProtectedServiceAssemblySeal>();
    seal->configuration =
        std::make_shared<const protectedtun::SealedConfiguration>(std::move(*configuration));
    seal->executable_dir = dir_.path();
    seal->caller_sid = kCallerSid;
    seal->caller = *caller;
    return seal;
  }
  fs::TestTempDir dir_;
  Context ctx_ = Context::Background();
};

TEST_F(ServiceSealTest, ProvesTheConfigurationAndTheCallerTogether) {
  struct Case {
    const char* what;
    std::function<void(ServiceSealTest&, ProtectedServiceAssemblySeal&)> spoil;
  };
  // The first row changes nothing and must pass, which shows that the failures of the others come
  // from what they spoil. Some rows change a field of the seal and leave the files alone, the last
  // two rewrite a file behind an untouched seal.
  for (const Case& c : std::vector<Case>{
           {"nothing changed", [](auto&, auto&) {}},
           {"the caller is not in the program's folder",
            [](auto&t, auto&s) { s.executable_dir = t.dir_.path() / "elsewhere"; }},
           {"another caller SID",
            [](auto&, auto&s) { s.caller_sid = "S-1-5-21-1004336348-1177238915-682003330-1002"; }},
           {"no caller", [](auto&, auto&s) { s.caller = nullptr; }},
           {"no configuration", [](auto&, auto&s) { s.configuration = nullptr; }},
           {"a rewritten configuration",
            [](auto&t, auto&) {
              // One space at the end leaves the JSON's meaning as it was, so the proof has to
              // notice a change of bytes and not only of settings.
              fs::TestTempDir::Write(t.dir_.path() / "configuration.json",
                                     std::string(kSealedConfiguration) + " ");
            }},
           {"a rewritten owner.sid",
            [](auto&t, auto&) {
              // Names the same SID with another line ending, and that already counts as changed.
              fs::TestTempDir::Write(t.dir_.path() / "owner.sid", std::string(kCallerSid) + "\r\n");
            }},
       }) {
    // Writes both files afresh before sealing, because the rows share one folder and an earlier
    // one may have rewritten a file.
    SetUp();
    std::shared_ptr<ProtectedServiceAssemblySeal> seal = Seal();
    c.spoil(*this, *seal);
    Status proven = seal->Unchanged(ctx_);
    if (std::string(c.what) == "nothing changed") {
      EXPECT_TRUE(proven) << c.what;
    } else {
      ASSERT_FALSE(proven) << c.what;
      EXPECT_EQ(proven.error().Text(), "protected_tun_assembly_unconfirmed") << c.what;
    }
  }
}

}  // namespace
}  // namespace vantora::protecteddeploy
