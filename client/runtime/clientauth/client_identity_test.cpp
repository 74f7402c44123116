/*
 * Judges pipe clients from hand-made paths, ids and times, with no live process behind them. The
 * tests start with the text form that path comparison rests on, go on to the admitted programs and
 * the ordered identity rules, and end with the error a refusal becomes and the second look at a
 * creation time. Expected reasons are spelled out as literals, so changing a reason constant fails
 * here.
 */
#include "client/runtime/clientauth/client_identity.h"

#include <gtest/gtest.h>

#include "client/runtime/clientauth/authorize_client.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::host {
namespace {

TEST(NormalizeClientIdentity, SeparatorsAndTrailingSeparators) {
  EXPECT_EQ(normalizeClientIdentity("/opt/vantora/vantora-core"), "\\opt\\vantora\\vantora-core");
  EXPECT_EQ(normalizeClientIdentity("C:\\Vantora\\\\"), "C:\\Vantora");
  // Both trailing slashes go, not just one: "a/b//" becomes "a\b\\" and is then trimmed to "a\b".
  // A doubled separator inside a path is kept, which is why "/opt/vantora//vantora-core" is
  // refused in the next test.
  EXPECT_EQ(normalizeClientIdentity("a/b//"), "a\\b");
  EXPECT_EQ(normalizeClientIdentity(""), "");
}

TEST(ClientImagePath, OnlyTheTwoProgramsOfTheInstallFolderAreAdmitted) {
  const std::filesystem::path install = "/opt/vantora";
  struct Case {
    std::string image;
    // Holds the path joined from the install folder, not the client's own text, so an image with a
    // trailing "/" is admitted without it.
    std::optional<std::string> admitted;
  };
  const std::vector<Case> cases = {
      {"/opt/vantora/vantora_client", "/opt/vantora/vantora_client"},
      {"/opt/vantora/vantora-core", "/opt/vantora/vantora-core"},
      {"/opt/vantora//vantora-core", std::nullopt},  // not the same path text
      {"/opt/vantora/vantora-core/", "/opt/vantora/vantora-core"},
      {"/opt/other/vantora-core", std::nullopt},
      {"/opt/vantora/engines/xray", std::nullopt},
      // A file name differing in case, or holding "\", is another file on this platform.
      {"/opt/Vantora/vantora-core", std::nullopt},
      {"/opt/vantora/VANTORA-CORE", std::nullopt},
      {"/opt\\vantora/vantora-core", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = clientImagePath(c.image, install);
    // An assertion, because the comparison below dereferences both optionals and needs them to
    // agree first.
    ASSERT_EQ(got.has_value(), c.admitted.has_value()) << c.image;
    if (got) {
      EXPECT_EQ(got->string(), *c.admitted) << c.image;
    }
  }
}

TEST(ClientIdentityMismatch, FirstMatchingRuleWins) {
  clientIdentityEvidence good;
  good.PID = 4242;
  good.CreationTime = 133000000000000000ull;
  good.SessionID = 1;
  good.Interactive = true;
  good.SID = "S-1-5-21-1-2-3-1000";
  good.ExpectedSID = "s-1-5-21-1-2-3-1000";  // case does not matter for SIDs
  good.ImagePath = "/opt/vantora/vantora-core";
  // The trailing "/" differs from ImagePath on purpose: the two match only once normalised.
  good.ExpectedPath = "/opt/vantora/vantora-core/";
  good.SignatureTrusted = true;
  // The baseline has to be admitted, or the refusals below would not show that their one change
  // caused them.
  EXPECT_EQ(clientIdentityMismatch(good), "");

  struct Case {
    std::string name;
    std::function<void(clientIdentityEvidence&)> change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"pid 4", [](auto& e) { e.PID = 4; }, "identity_incomplete"},
      {"no creation time", [](auto& e) { e.CreationTime = 0; }, "identity_incomplete"},
      {"no sid", [](auto& e) { e.SID.clear(); }, "identity_incomplete"},
      {"no expected sid", [](auto& e) { e.ExpectedSID.clear(); }, "identity_incomplete"},
      {"no expected path", [](auto& e) { e.ExpectedPath.clear(); }, "identity_incomplete"},
      {"session 0", [](auto& e) { e.SessionID = 0; }, "session_not_interactive"},
      {"not interactive", [](auto& e) { e.Interactive = false; }, "session_not_interactive"},
      {"untrusted", [](auto& e) { e.SignatureTrusted = false; }, "signature_untrusted"},
      {"other user", [](auto& e) { e.SID = "S-1-5-21-1-2-3-1001"; }, "user_mismatch"},
      {"other image", [](auto& e) { e.ImagePath = "/tmp/vantora-core"; }, "image_mismatch"},
      {"untrusted and other user",
       [](auto& e) {
         // Two rules are broken at once; the signature is judged before the user, so its reason is
         // the one reported.
         e.SignatureTrusted = false;
         e.SID = "S-1-5-21-9-9-9-9";
       },
       "signature_untrusted"},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so no fault carries over into the next one.
    clientIdentityEvidence e = good;
    c.change(e);
    EXPECT_EQ(clientIdentityMismatch(e), c.reason) << c.name;
  }
}

TEST(ClientDenial, IsAnUnauthorizedError) {
  clientDenial denial{77, "/tmp/x", "image_not_allowed"};
  // Only the reason reaches the text; the process id and the image path stay in the denial's
  // fields.
  EXPECT_EQ(denial.Text(), "unauthorized pipe client: image_not_allowed");
  Error err = denial.AsError();
  EXPECT_EQ(err.Text(), "unauthorized pipe client: image_not_allowed");
  EXPECT_TRUE(err.Is(kErrUnauthorized));
}

TEST(RecheckReason, ExitedChangedOrSame) {
  const Result<uint64_t> same = uint64_t{100};
  const Result<uint64_t> other = uint64_t{200};
  // Stands for a creation time that could not be read.
  const Result<uint64_t> gone = Error::Win(win::kErrorInvalidParameter, "gone");
  EXPECT_EQ(RecheckReason(100, same, true), "");
  EXPECT_EQ(RecheckReason(100, other, true), "process_changed");
  // With the last argument true, a failed read counts as a change, just as a different time does;
  // with false, the same failure means the process exited.
  EXPECT_EQ(RecheckReason(100, gone, true), "process_changed");
  EXPECT_EQ(RecheckReason(100, gone, false), "process_exited");
  EXPECT_EQ(RecheckReason(100, same, false), "process_exited");
  // The id now names a newer process: the client was replaced.
  EXPECT_EQ(RecheckReason(100, other, false), "process_changed");
}

}  // namespace
}  // namespace vantora::host
