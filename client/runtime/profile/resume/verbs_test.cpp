/*
 * Runs the verbs in-process with string streams for input and output, and compares exit codes,
 * printed lines and slot files. The verbs take no folder argument, so the fixture points APPDATA
 * at a temporary folder and the tests look for the slots below it. Most expectations are whole
 * output lines, which pins the member order and the closing newline as well as the values. Several
 * tests run verbs in sequence on the same folder, each building on what the one before stored.
 */
#include "client/runtime/profile/resume/verbs.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "client/runtime/profile/resume/store.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/scoped_env.h"

namespace vantora::profile {
namespace {

namespace fsys = std::filesystem;

const std::string kEpoch = "0123456789abcdef0123456789abcdef";
const std::string kKey = "fedcba9876543210fedcba9876543210";
const std::string kOtherKey = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Has the same member order and spacing as the verb's own output, so the text can serve both as
// input and as part of an expected line.
std::string Handle(std::string_view scope, const std::string& key = kKey) {
  return R"({"schema":1,"scope":")" + std::string(scope) + R"(","hostEpoch":")" + kEpoch +
         R"(","requestKey":")" + key + "\"}";
}

std::string ReadAll(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using vantora::testing::ScopedEnv;

struct VerbRun {
  int exit_code;
  std::string out;
};

using Verb = int (*)(std::string_view, std::istream&, std::ostream&);

// Takes the verb as a function pointer, since both verbs share one signature. Without `input` the
// verb sees an empty stream, which is enough for load.
VerbRun RunVerb(Verb verb, std::string_view method, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out;
  const int code = verb(method, in, out);
  return {code, out.str()};
}

class ResumeVerbTest : public ::testing::Test {
 protected:
  // Spells the path out instead of calling ResumeControlFolder, so a changed location fails the
  // tests.
  fsys::path Control() const { return temp_.path() / "Roaming" / "Vantora" / "control"; }

  platform::testing::ScopedMachineRoot root_;
  platform::testing::ScopedTempDir temp_;
  // Must stay below temp_: members are initialised in the order of declaration, and this
  // initialiser reads temp_.path().
  ScopedEnv appdata_{"APPDATA", (temp_.path() / "Roaming").string()};
};

TEST_F(ResumeVerbTest, LoadWithNothingStored) {
  const VerbRun r = RunVerb(RunResumeMetadataVerb, "load");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"present\":false,\"schema\":1,\"scope\":\"proxy_resume_storage\"}\n");
  // Even a load creates the control folder, because opening the store does so before the slot is
  // read.
  EXPECT_TRUE(fsys::is_directory(Control()));
}

TEST_F(ResumeVerbTest, SaveThenLoadPrintsTheHandle) {
  // The newline after the handle must not make it invalid, as piped input often ends with one.
  const VerbRun saved = RunVerb(RunResumeMetadataVerb, "save", Handle(kProxyResumeScope) + "\n");
  EXPECT_EQ(saved.exit_code, 0);
  EXPECT_EQ(saved.out, "{\"ok\":true,\"schema\":1,\"scope\":\"proxy_resume_storage\"}\n");
  const VerbRun loaded = RunVerb(RunResumeMetadataVerb, "load");
  EXPECT_EQ(loaded.exit_code, 0);
  EXPECT_EQ(loaded.out,
            "{\"handle\":" + Handle(kProxyResumeScope) +
                ",\"ok\":true,\"present\":true,\"schema\":1,\"scope\":\"proxy_resume_storage\"}\n");
}

TEST_F(ResumeVerbTest, ConflictingSaveIsUnconfirmedAndLeavesTheFile) {
  ASSERT_EQ(RunVerb(RunResumeMetadataVerb, "save", Handle(kProxyResumeScope)).exit_code, 0);
  const std::string before = ReadAll(Control() / "proxy-resume.dpapi");
  const VerbRun r = RunVerb(RunResumeMetadataVerb, "save", Handle(kProxyResumeScope, kOtherKey));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"resume_store_change_unconfirmed\",\"ok\":false,\"schema\":1,"
            "\"scope\":\"proxy_resume_storage\"}\n");
  EXPECT_EQ(ReadAll(Control() / "proxy-resume.dpapi"), before);
  // Clearing with another owner's handle, or clearing an empty managed slot, is refused alike.
  EXPECT_NE(RunVerb(RunResumeMetadataVerb, "clear", Handle(kProxyResumeScope, kOtherKey))
                .out.find("resume_store_change_unconfirmed"),
            std::string::npos);
  // The managed slot has never been written, so there is no handle that this one could match.
  EXPECT_EQ(RunVerb(RunManagedTunResumeVerb, "clear", Handle(kManagedTunResumeScope)).exit_code, 1);
  EXPECT_EQ(RunVerb(RunResumeMetadataVerb, "clear", Handle(kProxyResumeScope)).exit_code, 0);
  EXPECT_FALSE(fsys::exists(Control() / "proxy-resume.dpapi"));
}

TEST_F(ResumeVerbTest, InputIsBoundedTo4096Bytes) {
  std::string exact = Handle(kProxyResumeScope);
  // Spaces after a JSON value are allowed, so the handle stays valid while the input grows to
  // exactly 4096 bytes.
  exact.resize(4096, ' ');
  // One byte more, 4097, is refused while the input is read, so the code is
  // invalid_resume_metadata and not the unconfirmed change.
  const VerbRun too_long = RunVerb(RunResumeMetadataVerb, "save", exact + " ");
  EXPECT_EQ(too_long.exit_code, 1);
  EXPECT_EQ(too_long.out,
            "{\"error\":\"invalid_resume_metadata\",\"ok\":false,\"schema\":1,"
            "\"scope\":\"proxy_resume_storage\"}\n");
  EXPECT_EQ(RunVerb(RunResumeMetadataVerb, "save", exact).exit_code, 0);
}

TEST_F(ResumeVerbTest, UnknownMethods) {
  const VerbRun managed = RunVerb(RunManagedTunResumeVerb, "frob");
  EXPECT_EQ(managed.exit_code, 1);
  EXPECT_EQ(managed.out,
            "{\"error\":\"invalid_resume_method\",\"ok\":false,\"schema\":1,"
            "\"scope\":\"managed_tun_resume_storage\"}\n");
  EXPECT_FALSE(fsys::exists(Control()));  // decided before any folder was touched
  // The proxy verb opens its store before it looks at the method. The answer is the same here
  // because the folder can be created.
  const VerbRun proxy = RunVerb(RunResumeMetadataVerb, "frob");
  EXPECT_EQ(proxy.exit_code, 1);
  EXPECT_NE(proxy.out.find("\"error\":\"invalid_resume_method\""), std::string::npos);
}

TEST_F(ResumeVerbTest, UnusableConfigurationFolderComesBeforeTheMethod) {
  // The roaming folder is a file, so the control folder cannot be created.
  std::ofstream(temp_.path() / "file") << "x";
  ScopedEnv broken("APPDATA", (temp_.path() / "file").string());
  const VerbRun proxy = RunVerb(RunResumeMetadataVerb, "frob");
  EXPECT_EQ(proxy.exit_code, 1);
  EXPECT_EQ(proxy.out,
            "{\"error\":\"resume_store_unavailable\",\"ok\":false,\"schema\":1,"
            "\"scope\":\"proxy_resume_storage\"}\n");
  // With the same broken folder the managed verb still names the method first; only a known method
  // gets as far as the folder error.
  EXPECT_NE(RunVerb(RunManagedTunResumeVerb, "frob").out.find("invalid_resume_method"),
            std::string::npos);
  EXPECT_NE(RunVerb(RunManagedTunResumeVerb, "load").out.find("resume_store_unavailable"),
            std::string::npos);
}

TEST_F(ResumeVerbTest, ManagedSaveComparesWithExpected) {
  const std::string h = Handle(kManagedTunResumeScope);
  // A null `expected` asks for an empty slot, so this request succeeds once and is refused when
  // repeated.
  const std::string first = R"({"handle":)" + h + R"(,"expected":null})";
  ASSERT_EQ(RunVerb(RunManagedTunResumeVerb, "save", first).exit_code, 0);
  const fsys::path slot = Control() / "managed-tun" / "tun-resume.dpapi";
  const std::string before = ReadAll(slot);
  // The slot is no longer empty.
  const VerbRun again = RunVerb(RunManagedTunResumeVerb, "save", first);
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.out.find("resume_store_change_unconfirmed"), std::string::npos);
  // `expected` names another request than the stored one.
  const std::string other = Handle(kManagedTunResumeScope, kOtherKey);
  // The two handles in the request agree with each other, so the refusal comes from the comparison
  // with the stored key.
  EXPECT_EQ(RunVerb(RunManagedTunResumeVerb, "save",
                    R"({"handle":)" + other + R"(,"expected":)" + other + "}")
                .exit_code,
            1);
  // A bare handle is not a write request.
  EXPECT_EQ(RunVerb(RunManagedTunResumeVerb, "save", h).exit_code, 1);
  // Covers all three refusals above at once: none of them rewrote the file.
  EXPECT_EQ(ReadAll(slot), before);
  // `expected` now equals the stored handle, so the write is accepted although it stores the same
  // handle again.
  EXPECT_EQ(
      RunVerb(RunManagedTunResumeVerb, "save", R"({"handle":)" + h + R"(,"expected":)" + h + "}")
          .exit_code,
      0);
  const VerbRun loaded = RunVerb(RunManagedTunResumeVerb, "load");
  EXPECT_EQ(
      loaded.out,
      "{\"handle\":" + h +
          ",\"ok\":true,\"present\":true,\"schema\":1,\"scope\":\"managed_tun_resume_storage\"}\n");
}

TEST_F(ResumeVerbTest, LoadOfADamagedSlotIsUnreadable) {
  // No verb has run yet in this test, so the folder does not exist and must be made by hand.
  fsys::create_directories(Control());
  // A valid handle in plain text, without header or protection, must count as damage and not be
  // loaded.
  std::ofstream(Control() / "proxy-resume.dpapi") << Handle(kProxyResumeScope);
  const VerbRun r = RunVerb(RunResumeMetadataVerb, "load");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "{\"error\":\"resume_store_unreadable\",\"ok\":false,\"schema\":1,"
            "\"scope\":\"proxy_resume_storage\"}\n");
}

}  // namespace
}  // namespace vantora::profile
