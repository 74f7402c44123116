/*
 * Tests the mode choice at three levels: real marker files in a temporary folder, stub probes
 * without files, and the admission rule alone. The fixture's tests write markers, change their
 * permissions or links, and compare the mode or error code that SelectNetworkMode gives. They pass
 * no native policy acceptance, so even a good protected marker ends in a refusal there; the stub
 * tests cover the accepted case.
 */
#include "client/runtime/service/network_mode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/runtime/platform/filesec/file_security.h"
#include "testing/identity/identity_test_support.h"
#include "testing/service/service_test_support.h"

namespace vantora::service {
namespace {

using testing::WriteFile;

const std::string kManaged(kManagedTunMarker);
const std::string kTracked(kTrackedProxyMarker);
const std::string kProtected(kProtectedTunMarker);

// The members are built in order and destroyed in reverse, so root_ is in place before folder_ is
// made and until after it is gone.
class NetworkModeTest : public ::testing::Test {
 protected:
  std::filesystem::path Folder() { return folder_.path(); }
  void Put(std::string_view name, std::string_view text) { WriteFile(Folder() / name, text); }
  Result<std::string> Select(bool service = true) { return SelectNetworkMode(service, Folder()); }
  // Folds success and failure into one string, so a single expectation covers both the mode and
  // the error code.
  std::string ModeOrCode(bool service = true) {
    Result<std::string> r = Select(service);
    return r ? *r : std::string(r.error().Code());
  }

  platform::testing::ScopedMachineRoot root_;
  platform::testing::ScopedTempDir folder_;
};

TEST_F(NetworkModeTest, MarkersSelectTheMode) {
  EXPECT_EQ(ModeOrCode(), "legacy");
  // Blanks in front and a line end behind are trimmed for this marker, so it still counts.
  Put("managed-tun.allow", "  " + kManaged + "\r\n");
  EXPECT_EQ(ModeOrCode(), "managed_experiment");
  // The managed marker from the step above is still there, so two are accepted.
  Put("tracked-proxy.allow", kTracked);
  EXPECT_EQ(ModeOrCode(), "conflicting_network_experiments");
  std::filesystem::remove(Folder() / "managed-tun.allow");
  EXPECT_EQ(ModeOrCode(), "tracked_proxy");
  // Outside the service host the markers do not count.
  Put("protected-tun.allow", "whatever");
  // As the service this text would give protected_tun_intent_untrusted; here the probes do not run
  // at all.
  EXPECT_EQ(ModeOrCode(false), "legacy");
}

// The expected result is "legacy", not an error: these two readers answer false for a marker they
// cannot accept.
TEST_F(NetworkModeTest, UntrustedOrMalformedManagedAndTrackedMarkersCountAsAbsent) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  // Most cases keep the right text and spoil one other thing, so that thing alone must cause the
  // rejection. The 129-byte marker, for example, would match after trimming and fails on its size.
  const std::vector<Case> cases = {
      {"wrong text", [&] { Put("tracked-proxy.allow", kManaged); }},
      {"129 bytes",
       [&] { Put("tracked-proxy.allow", kTracked + std::string(129 - kTracked.size(), ' ')); }},
      {"written by others",
       [&] {
         // The text is good; mode 0646 gives write access to others.
         Put("tracked-proxy.allow", kTracked);
         ::chmod((Folder() / "tracked-proxy.allow").c_str(), 0646);
       }},
      {"folder written by others",
       [&] {
         // The file is left alone; mode 0757 on the folder lets others replace it.
         Put("tracked-proxy.allow", kTracked);
         ::chmod(Folder().c_str(), 0757);
       }},
      {"owned by a user",
       [&] {
         Put("tracked-proxy.allow", kTracked);
         // Changing the owner needs root rights. A failed assertion leaves only this lambda, so
         // the loop still goes on to its own check.
         ASSERT_EQ(::chown((Folder() / "tracked-proxy.allow").c_str(), 1000, 1000), 0);
       }},
      {"a link to a good marker",
       [&] {
         platform::testing::ScopedTempDir other;
         // The link's target is a good marker in the same folder, and the trust rule looks at the
         // link itself.
         Put("real", kTracked);
         std::filesystem::create_symlink(Folder() / "real", Folder() / "tracked-proxy.allow");
       }},
  };
  for (const Case& c : cases) {
    // Undoes the case before: a folder left at 0757 would make the later cases pass for the wrong
    // reason.
    std::filesystem::remove(Folder() / "tracked-proxy.allow");
    ::chmod(Folder().c_str(), 0755);
    c.prepare();
    EXPECT_EQ(ModeOrCode(), "legacy") << c.name;
  }
  std::filesystem::remove(Folder() / "tracked-proxy.allow");
  // Exactly 128 bytes, the largest size accepted; the added line feeds are trimmed away.
  Put("tracked-proxy.allow", kTracked + std::string(128 - kTracked.size(), '\n'));
  EXPECT_EQ(ModeOrCode(), "tracked_proxy");
}

// Two codes tell the outcomes apart: the acceptance code means the marker itself was believed, the
// untrusted code that it was not.
TEST_F(NetworkModeTest, ProtectedMarkerInAnyFormRefusesTheStart) {
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::string code;
  };
  // The first three texts are the only accepted forms. A blank or second line feed, harmless in
  // the other markers, is refused here.
  const std::vector<Case> cases = {
      {"exact", [&] { Put("protected-tun.allow", kProtected); },
       "protected_tun_native_policy_acceptance_required"},
      {"line feed", [&] { Put("protected-tun.allow", kProtected + "\n"); },
       "protected_tun_native_policy_acceptance_required"},
      {"crlf", [&] { Put("protected-tun.allow", kProtected + "\r\n"); },
       "protected_tun_native_policy_acceptance_required"},
      {"trailing blank", [&] { Put("protected-tun.allow", kProtected + " "); },
       "protected_tun_intent_untrusted"},
      {"two line feeds", [&] { Put("protected-tun.allow", kProtected + "\n\n"); },
       "protected_tun_intent_untrusted"},
      {"empty", [&] { Put("protected-tun.allow", ""); }, "protected_tun_intent_untrusted"},
      {"too long", [&] { Put("protected-tun.allow", std::string(129, 'x')); },
       "protected_tun_intent_untrusted"},
      {"a folder", [&] { std::filesystem::create_directory(Folder() / "protected-tun.allow"); },
       "protected_tun_intent_untrusted"},
      {"a link",
       [&] {
         Put("real", kProtected);
         std::filesystem::create_symlink(Folder() / "real", Folder() / "protected-tun.allow");
       },
       "protected_tun_intent_untrusted"},
      {"written by others",
       [&] {
         Put("protected-tun.allow", kProtected);
         ::chmod((Folder() / "protected-tun.allow").c_str(), 0666);
       },
       "protected_tun_intent_untrusted"},
      {"with another accepted marker",
       [&] {
         // Both markers are good, so the conflict is found before admission is asked and hides the
         // missing acceptance.
         Put("protected-tun.allow", kProtected);
         Put("managed-tun.allow", kManaged);
       },
       "conflicting_network_experiments"},
      {"untrusted beside another marker",
       [&] {
         // The protected probe's error returns before the managed marker is looked at, so no
         // conflict is reported.
         Put("protected-tun.allow", "junk");
         Put("managed-tun.allow", kManaged);
       },
       "protected_tun_intent_untrusted"},
  };
  for (const Case& c : cases) {
    // A managed marker left from one case would turn the next good protected marker into a
    // conflict.
    for (const char* name : {"protected-tun.allow", "managed-tun.allow", "real"}) {
      std::filesystem::remove_all(Folder() / name);
    }
    c.prepare();
    EXPECT_EQ(ModeOrCode(), c.code) << c.name;
  }
}

TEST_F(NetworkModeTest, ProtectedMarkerBehindALinkedFolderIsUntrusted) {
  platform::testing::ScopedTempDir real;
  WriteFile(real.path() / "protected-tun.allow", kProtected);
  const auto linked = Folder() / "linked";
  std::filesystem::create_directory_symlink(real.path(), linked);
  // The predicate trusts everything and the marker is a regular file with the right text, so only
  // the walk over the folders can refuse it.
  auto r = protectedTunOptInWithTrust(linked, [](const std::filesystem::path&) { return true; });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrProtectedTunIntentUntrusted));
}

TEST_F(NetworkModeTest, DescriptorTrustIgnoresInheritanceAndDenyEntries) {
  // An inherit-only entry still lets Users add files to future children: untrusted.
  ASSERT_TRUE(
      platform::SetDacl(Folder(), "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;0x2;;;BU)"));
  // The right 0x2 lies inside the refused mask 0x500d0156: its low byte 0x56 is 0101 0110, with
  // that bit set.
  EXPECT_FALSE(trustedManagedOptInPath(Folder()));
  // A deny entry for Everyone does not make it untrusted.
  ASSERT_TRUE(platform::SetDacl(Folder(), "D:P(D;;FA;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)"));
  EXPECT_TRUE(trustedManagedOptInPath(Folder()));
  // Security that cannot be read, here of a missing file, is untrusted rather than an error.
  EXPECT_FALSE(trustedManagedOptInPath(Folder() / "absent"));
}

TEST(NetworkModeSelection, ProbesAndTheirOrder) {
  auto yes = [] { return true; };
  auto no = [] { return false; };
  auto protected_no = []() -> Result<bool> { return false; };
  auto protected_yes = []() -> Result<bool> { return true; };
  // Outside the service the answer comes before the probes are checked, so null ones are fine.
  EXPECT_EQ(resolveServiceNetworkBootstrap(false, nullptr, nullptr, nullptr).mode, "legacy");
  // One missing probe is enough to refuse, although the managed one would say yes.
  NetworkBootstrap missing = resolveServiceNetworkBootstrap(true, yes, nullptr, protected_no);
  EXPECT_TRUE(missing.error && missing.error->Is(ErrServiceNetworkModeUnconfirmed));
  EXPECT_EQ(missing.mode, "");
  NetworkBootstrap prot = resolveServiceNetworkBootstrap(true, no, no, protected_yes);
  EXPECT_EQ(prot.mode, "protected_tun");
  EXPECT_TRUE(prot.error && prot.error->Is(ErrProtectedTunNativePolicyAcceptanceRequired));
  // The mode is the native policy acceptance's to admit, when there is one.
  NetworkBootstrap accepted =
      resolveServiceNetworkBootstrap(true, no, no, protected_yes, [] { return OkStatus(); });
  EXPECT_EQ(accepted.mode, "protected_tun");
  EXPECT_FALSE(accepted.error);
  NetworkBootstrap refused = resolveServiceNetworkBootstrap(
      true, no, no, protected_yes, [] { return Status(Error("policy_refused")); });
  EXPECT_EQ(refused.mode, "protected_tun");
  EXPECT_TRUE(refused.error && refused.error->Is("policy_refused"));
  // No acceptance is asked about any other mode.
  EXPECT_FALSE(resolveServiceNetworkBootstrap(true, no, no, protected_no, [] {
                 return Status(Error("policy_refused"));
               }).error);
  // Managed and tracked together count 2, and the mode stays empty.
  NetworkBootstrap both = resolveServiceNetworkBootstrap(true, yes, yes, protected_no);
  EXPECT_TRUE(both.error && both.error->Is(ErrConflictingNetworkExperiments));
  EXPECT_EQ(both.mode, "");
  EXPECT_TRUE(trustedManagedSID("S-1-5-18"));
  EXPECT_TRUE(trustedManagedSID("S-1-5-32-544"));
  // S-1-5-32-545 is the Users group, one number away from Administrators.
  EXPECT_FALSE(trustedManagedSID("S-1-5-32-545"));
  EXPECT_FALSE(trustedManagedSID("junk"));
}

TEST(NetworkModeAdmission, OnlyTheProtectedModeNeedsTheNativeAcceptance) {
  for (std::string_view mode : {kModeLegacy, kModeTrackedProxy, kModeManagedExperiment}) {
    EXPECT_TRUE(admitServiceNetworkBootstrap(mode)) << mode;
  }
  EXPECT_EQ(admitServiceNetworkBootstrap(kModeProtectedTun).error().Text(),
            "protected_tun_native_policy_acceptance_required");
  // Modes are matched with regard to case, so "Legacy" is unknown rather than legacy.
  EXPECT_EQ(admitServiceNetworkBootstrap("Legacy").error().Text(), "service_network_mode_invalid");
}

}  // namespace
}  // namespace vantora::service
