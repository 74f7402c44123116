// The service assembly as the product has it: the switch is set, so the admission refuses
// without asking its authorisation, every factory fails at its first step and nothing reaches
// the start-up log.
#include "client/runtime/protected/service_assembly.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/lease_owner.h"
#include "client/runtime/protected/prepared_host.h"
#include "testing/identity/identity_test_support.h"
#include "testing/protected/private_program_data.h"
#include "testing/support/root.h"

namespace vantora::protecteddeploy {
namespace {

// Passes the token check: 63 times `a` and a final `7` make 64 lower-case hexadecimal characters
// that are not all zero. Appending one character, as a case below does, gives 65 and fails.
const std::string kAssemblyToken = std::string(63, 'a') + "7";

// Counts the calls that get through to the injected callbacks; zero at the end shows that the
// refusal came earlier. The three parts share one counter.
struct Asked {
  int authorize = 0;
  int parts = 0;
};

// The callbacks keep a reference to `asked`, so it has to outlive the parts and all factories made
// from them.
WindowsV1ServiceAssemblyParts CountingParts(Asked& asked) {
  WindowsV1ServiceAssemblyParts parts;
  parts.executable = [&asked]() -> Result<std::filesystem::path> {
    ++asked.parts;
    return std::filesystem::path("/nowhere/vantora-core.exe");
  };
  parts.controller.relay_configuration = [&asked](const protectedtun::Configuration&) {
    ++asked.parts;
    return OkStatus();
  };
  parts.controller.prepare =
      [&asked](const Context&,
               const WindowsV1ServiceControllerInputs&) -> Result<host::Controller> {
    ++asked.parts;
    return ErrProtectedAssembly;
  };
  return parts;
}

TEST(ServiceAssembly, TheTokenAndTheAuthorisationAreCheckedBeforeAnyFactoryExists) {
  std::function<Status(const Context&)> ok = [](const Context&) { return OkStatus(); };
  struct Case {
    std::string token;
    bool authorize;
  };
  // In order: upper-case digits, too short at 62, all zero, too long at 65, `g` outside
  // hexadecimal, and a valid token without an authorisation. Each case breaks a single rule, so a
  // lost check shows as one failing case.
  for (const Case& c : {Case{std::string(63, 'A') + "7", true}, Case{std::string(62, 'a'), true},
                        Case{std::string(64, '0'), true}, Case{kAssemblyToken + "0", true},
                        Case{std::string(63, 'g') + "7", true}, Case{kAssemblyToken, false}}) {
    Asked asked;
    auto f = WindowsV1ServiceAssemblyFactories(c.authorize ? ok : nullptr, c.token,
                                               CountingParts(asked));
    ASSERT_FALSE(f) << c.token;
    EXPECT_EQ(f.error().Text(), "protected_tun_assembly_unconfirmed");
    // The next layer up makes its factories through the same call and has to hand the refusal on.
    EXPECT_FALSE(
        PrepareWindowsV1ServiceAssembly(c.authorize ? ok : nullptr, c.token, CountingParts(asked)));
    EXPECT_EQ(asked.parts, 0);
  }
}

TEST(ServiceAssembly, EveryFactoryStopsAtTheAdmissionAndNothingIsLogged) {
  VANTORA_REQUIRE_ROOT();
  platform::testing::ScopedMachineRoot machine;
  testing::PrivateProgramData program_data;
  Asked asked;
  // This authorisation would agree if asked, so a refusal cannot come from it.
  auto f = WindowsV1ServiceAssemblyFactories(
      [&asked](const Context&) {
        ++asked.authorize;
        return OkStatus();
      },
      kAssemblyToken, CountingParts(asked));
  ASSERT_TRUE(f);
  ScopedContext live = WithTimeout(Context::Background(), std::chrono::seconds(60));

  EXPECT_EQ(f->authorize(live.ctx).error().Text(), "protected_tun_assembly_unconfirmed");
  ProtectedAcquired<ProtectedAssemblySeal> seal = f->seal(live.ctx);
  EXPECT_FALSE(seal.value);
  EXPECT_EQ(seal.status.error().Text(), "protected_tun_assembly_unconfirmed");
  ProtectedAcquired<ProtectedBootstrapOwner> owner = f->acquire_owner(live.ctx);
  EXPECT_FALSE(owner.value);
  EXPECT_EQ(owner.status.error().Text(), "protected_tun_assembly_unconfirmed");
  // A lease the assembly did not make is refused at the admission all the same.
  ProtectedLeaseOwner stranger(nullptr);
  EXPECT_EQ(f->verify_baseline(live.ctx, stranger).error().Text(),
            "protected_tun_assembly_unconfirmed");
  ProtectedServiceAssemblySeal other_seal;
  // Prepare returns before it creates a host, so neither host nor token is set. The owner without
  // a lease would be refused with the same text; the counter checked at the end shows that the
  // authorisation was not reached.
  ProtectedAssemblyPrepared prepared = f->prepare(live.ctx, stranger, other_seal);
  EXPECT_FALSE(prepared.host);
  EXPECT_FALSE(prepared.token);
  EXPECT_EQ(prepared.status.error().Text(), "protected_tun_assembly_unconfirmed");

  // The assembled dependencies refuse the same way.
  auto deps = PrepareWindowsV1ServiceAssembly(
      [&asked](const Context&) {
        ++asked.authorize;
        return OkStatus();
      },
      kAssemblyToken, CountingParts(asked));
  ASSERT_TRUE(deps);
  EXPECT_FALSE((*deps)->authorize(live.ctx));
  EXPECT_FALSE((*deps)->configuration(live.ctx));

  // The stage is well formed, 13 letters and underscores, so its name is not the reason that
  // nothing is written.
  TraceWindowsV1ServiceFailure("assembly_seal");
  EXPECT_EQ(asked.authorize, 0);
  EXPECT_EQ(asked.parts, 0);
  EXPECT_FALSE(std::filesystem::exists(program_data.data() / "service-startup.log"));
  // Also covers files other than the log, such as a journal opened by a step that should not have
  // run.
  EXPECT_TRUE(std::filesystem::is_empty(program_data.data()));
}

}  // namespace
}  // namespace vantora::protecteddeploy
