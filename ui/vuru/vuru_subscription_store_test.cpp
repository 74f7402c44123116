/*
 * Runs the link validator over a table of inputs and the subscription store against real files in
 * a temporary folder. Most store tests put text or a saved link at the file's place, build a store
 * on it, since its constructor loads at once, and then compare the held subscription and the
 * file's opened text. The later tests point the environment variables at prepared folders and
 * check which path is chosen and when none is. Tests that switch accounts or change a folder's
 * owner need root.
 */
#include "ui/vuru/vuru_subscription_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTimeZone>
#include <functional>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "client/runtime/profile/protectedfile/protected_file.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"
#include "ui/vuru/vuru_subscription_validator.h"

namespace vantora::ui::vuru {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;

// The exact text expected after the "abc" link is saved: five members in this order, no blanks,
// and null for what is not known. OpenFile results are compared with it byte for byte, so a change
// in member order or in how null is written shows up here. The planted folder test also uses it,
// unsealed, as a ready file.
constexpr char kSavedFile[] =
    R"({"url":"https://sub.vantora.app/sub/abc","expiresAt":null,"planName":"Vantora",)"
    R"("trafficUsedBytes":null,"trafficLimitBytes":null})";

// The plain text of a stored file, or "(unreadable)".
std::string OpenFile(const stdfs::path& path) {
  // Some tests leave an unsealed file in place and still compare it through here, such as the
  // "{url" case, so content without the protection header has to come back as it is. The
  // placeholder equals no expected text, so a file that cannot be opened fails the comparison.
  const std::string content = TestTempDir::Read(path);
  auto plain = profile::unprotectData(crypto::AsBytes(content));
  return plain ? crypto::AsString(plain->view()) : "(unreadable)";
}

// Looks at the header only and does not show that the content opens; the tests pair it with
// OpenFile for that.
bool IsSealed(const stdfs::path& path) {
  return profile::HasProtectedHeader(crypto::AsBytes(TestTempDir::Read(path)));
}

// The members are built in the order they are declared, so root_ is in place before dir_ and is
// destroyed after it.
class SubscriptionStoreTest : public ::testing::Test {
 protected:
  stdfs::path File() const { return dir_ / kSubscriptionFileName; }

  platform::testing::ScopedMachineRoot root_;
  TestTempDir dir_;
};

// Normalising and validating are checked separately because they may differ: the wrapped http
// link, port 8443 and "user@" all normalise to a link that validation then refuses.
TEST(SubscriptionValidatorTest, SavesOnlyLinksTheHostWillImport) {
  struct Case {
    const char* text;
    std::optional<const char*> normalised;  // none: normalising refuses it
    bool valid;
  };
  // The quote rows show that only an equal pair is removed: a double quote at the front with a
  // single one at the back stays in the text, and the link is refused. The upper-case row shows
  // that the prefix is matched in any letter case while the rest keeps its own.
  const Case cases[] = {
      {"https://sub.vantora.app/sub/abc", "https://sub.vantora.app/sub/abc", true},
      {"  \"https://sub.vantora.app/sub/abc\"  ", "https://sub.vantora.app/sub/abc", true},
      {"' https://vantora.net/sub/abc '", "https://vantora.net/sub/abc", true},
      {"\"https://sub.vantora.app/sub/abc'", std::nullopt, false},
      {"vantora://https://sub.vantora.app/sub/abc", "https://sub.vantora.app/sub/abc", true},
      {"VANTORA://HTTPS://Sub.Vantora.App/sub/abc", "HTTPS://Sub.Vantora.App/sub/abc", true},
      {"vantora://http://sub.vantora.app/sub/abc", "http://sub.vantora.app/sub/abc", false},
      {"vantora://import?url=https%3A%2F%2Fsub.vantora.net%2Fsub%2Fabc",
       "https://sub.vantora.net/sub/abc", true},
      {"vantora://import?url=http%3A%2F%2Fsub.vantora.net%2Fsub%2Fabc", std::nullopt, false},
      {"vantora://sub.vantora.app/sub/abc", "https://sub.vantora.app/sub/abc", true},
      {"vantora://evil.example/sub/abc", std::nullopt, false},
      {"https://sub.vantora.app:443/sub/abc", "https://sub.vantora.app:443/sub/abc", true},
      {"https://sub.vantora.app:8443/sub/abc", "https://sub.vantora.app:8443/sub/abc", false},
      {"https://user@sub.vantora.app/sub/abc", "https://user@sub.vantora.app/sub/abc", false},
      {"https://sub.vantora.app.evil.example/sub/abc", std::nullopt, false},
      {"https://evilvantora.app/sub/abc", std::nullopt, false},
      {"http://sub.vantora.app/sub/abc", std::nullopt, false},
      {"sub.vantora.app/sub/abc", std::nullopt, false},
      {"", std::nullopt, false},
      {"\"\"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const QString text = QString::fromUtf8(c.text);
    std::optional<QString> normalised = VuruSubscriptionValidator::normalizeSubscriptionUrl(text);
    EXPECT_EQ(normalised.has_value(), c.normalised.has_value());
    // The expectation above does not stop the test, so both sides must hold a value before they
    // are dereferenced.
    if (normalised && c.normalised) {
      EXPECT_EQ(normalised->toStdString(), *c.normalised);
    }
    // Takes the raw text, not the normalised link, because validation normalises for itself.
    EXPECT_EQ(VuruSubscriptionValidator::isValidVantoraSubscriptionUrl(text), c.valid);
  }
  // The last of these three begins with a service domain but does not end with one, so it has to
  // be refused.
  EXPECT_TRUE(VuruSubscriptionValidator::isAllowedDomain("VANTORA.NET"));
  EXPECT_FALSE(VuruSubscriptionValidator::isAllowedDomain(""));
  EXPECT_FALSE(VuruSubscriptionValidator::isAllowedDomain("vantora.app.example"));
}

TEST_F(SubscriptionStoreTest, SavingWritesTheFiveMembersSealedAndAtomically) {
  VuruSubscriptionStore store(File());
  auto saved =
      store.saveSubscription(QStringLiteral("  'vantora://https://sub.vantora.app/sub/abc' "));
  // Fatal on failure, because the lines below dereference the result.
  ASSERT_TRUE(saved) << saved.error().toStdString();
  EXPECT_EQ(saved->url.toStdString(), "https://sub.vantora.app/sub/abc");
  EXPECT_EQ(saved->planName, QStringLiteral("Vantora"));
  EXPECT_EQ(OpenFile(File()), kSavedFile);
  // The link never lies on disk in the clear, and only the account may read the file.
  EXPECT_TRUE(IsSealed(File()));
  // Searches the raw bytes, not the opened text, for a part of the link.
  EXPECT_EQ(TestTempDir::Read(File()).find("sub/abc"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 is read and write for the owner and nothing for group
  // and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single name in the folder also shows that the atomic replacement left no temporary file
  // behind.
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{kSubscriptionFileName});

  // updateSubscription reads nothing, so an equal value here can only come from the load in the
  // constructor.
  VuruSubscriptionStore reopened(File());
  EXPECT_EQ(reopened.updateSubscription(), saved.value());
}

TEST_F(SubscriptionStoreTest, RefusedLinksKeepTheHeldSubscriptionAndFile) {
  VuruSubscriptionStore store(File());
  ASSERT_TRUE(store.saveSubscription(QStringLiteral("https://sub.vantora.app/sub/abc")));
  // Keeps the sealed bytes as they are on disk, so the last check compares the file itself and not
  // only what it opens to.
  const std::string before = TestTempDir::Read(File());
  struct Case {
    const char* text;
    const char* message;
  };
  // The blank text is trimmed to nothing and earns the "empty" message. The other two survive
  // normalising and are refused by validation, which earns the format message.
  const Case cases[] = {
      {"   ", kMsgEmptySubscriptionLink},
      {"vantora://http://sub.vantora.app/sub/abc", kMsgInvalidSubscriptionLink},
      {"https://sub.vantora.app:8443/sub/abc", kMsgInvalidSubscriptionLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = store.saveSubscription(QString::fromUtf8(c.text));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().toStdString(), c.message);
  }
  EXPECT_EQ(store.updateSubscription()->url.toStdString(), "https://sub.vantora.app/sub/abc");
  EXPECT_EQ(TestTempDir::Read(File()), before);
}

// The constructor does all the work under test: it loads the file and, where needed, rewrites or
// deletes it before the checks look at it.
TEST_F(SubscriptionStoreTest, LoadingFilesOfEveryShape) {
  struct Case {
    const char* name;
    const char* content;
    std::optional<const char*> url;         // the held link afterwards
    std::optional<const char*> file_after;  // plain text afterwards; none: deleted
  };
  // What cannot be loaded stays as it was, as in the wrong type and "not JSON" cases, while a file
  // with rawConfig and no link is removed. A rewrite fills in absent members, so an input with
  // only a link and a bad expiry comes back with null for planName and both traffic counts.
  const Case cases[] = {
      {"full sealed-to-be file",
       R"({"url":"https://sub.vantora.app/s","expiresAt":"2026-03-05T10:00:00.000Z",)"
       R"("planName":"Pro","trafficUsedBytes":5,"trafficLimitBytes":10})",
       "https://sub.vantora.app/s",
       R"({"url":"https://sub.vantora.app/s","expiresAt":"2026-03-05T10:00:00.000Z",)"
       R"("planName":"Pro","trafficUsedBytes":5,"trafficLimitBytes":10})"},
      {"retired rawConfig is dropped",
       R"({"rawConfig":"vless://secret","url":"https://sub.vantora.app/s","planName":"Vantora"})",
       "https://sub.vantora.app/s",
       R"({"url":"https://sub.vantora.app/s","expiresAt":null,"planName":"Vantora",)"
       R"("trafficUsedBytes":null,"trafficLimitBytes":null})"},
      {"rawConfig without a link is deleted", R"({"rawConfig":"vless://secret"})", std::nullopt,
       std::nullopt},
      {"a member of the wrong type loads nothing",
       R"({"url":"https://sub.vantora.app/s","trafficUsedBytes":"5"})", std::nullopt,
       R"({"url":"https://sub.vantora.app/s","trafficUsedBytes":"5"})"},
      {"not JSON", "{url", std::nullopt, "{url"},
      {"unparsable expiry is none", R"({"url":"https://sub.vantora.app/s","expiresAt":"soon"})",
       "https://sub.vantora.app/s",
       R"({"url":"https://sub.vantora.app/s","expiresAt":null,"planName":null,)"
       R"("trafficUsedBytes":null,"trafficLimitBytes":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same path, so this write also replaces whatever the case before it left
    // there.
    TestTempDir::Write(File(), c.content);
    VuruSubscriptionStore store(File());
    // Reads the held value without loading again, so what is seen is the result of the
    // constructor's single load.
    const auto& held = store.updateSubscription();
    EXPECT_EQ(held.has_value(), c.url.has_value());
    if (held && c.url) {
      EXPECT_EQ(held->url.toStdString(), *c.url);
    }
    EXPECT_EQ(stdfs::exists(File()), c.file_after.has_value());
    if (c.file_after) {
      EXPECT_EQ(OpenFile(File()), *c.file_after);
    }
    // A file the store rewrote is sealed from then on.
    if (held) {
      EXPECT_TRUE(IsSealed(File()));
    }
  }
}

TEST_F(SubscriptionStoreTest, ExpiryRoundTripsAndMarkingExpiredKeepsLinkAndPlan) {
  // 13:00 at +03:00 is 10:00 UTC, so the loaded expiry must equal the UTC time built below
  // although the file names another offset.
  TestTempDir::Write(
      File(), R"({"url":"https://sub.vantora.app/s","expiresAt":"2026-03-05T13:00:00+03:00",)"
              R"("planName":"Pro","trafficUsedBytes":5,"trafficLimitBytes":10})");
  VuruSubscriptionStore store(File());
  const QDateTime expected(QDate(2026, 3, 5), QTime(10, 0), QTimeZone::utc());
  ASSERT_TRUE(store.updateSubscription());
  EXPECT_EQ(store.updateSubscription()->expiresAt, expected);
  // The expiry moment itself still counts as valid; one millisecond later does not.
  EXPECT_FALSE(store.updateSubscription()->isExpired(expected));
  EXPECT_TRUE(store.updateSubscription()->isExpired(expected.addMSecs(1)));

  // Marking at 10:00:00 stores 09:59:59.000Z. The traffic counts, 5 and 10 in the loaded file,
  // become null; only the link and the plan are carried over.
  store.markExpired(expected);
  EXPECT_EQ(OpenFile(File()),
            R"({"url":"https://sub.vantora.app/s","expiresAt":"2026-03-05T09:59:59.000Z",)"
            R"("planName":"Pro","trafficUsedBytes":null,"trafficLimitBytes":null})");
}

TEST_F(SubscriptionStoreTest, DamagedSealedFileIsNoSubscriptionAndStaysForItsOwner) {
  // The real header makes the store treat the file as sealed, and the text after it cannot be
  // opened.
  std::string damaged(profile::protectedHeader);
  damaged += "not a blob";
  TestTempDir::Write(File(), damaged);
  VuruSubscriptionStore store(File());
  // With nothing held, getSubscription tries the file a second time after the constructor did;
  // neither attempt may change or delete it.
  EXPECT_FALSE(store.getSubscription());
  EXPECT_EQ(TestTempDir::Read(File()), damaged);
}

TEST_F(SubscriptionStoreTest, AnotherAccountCannotOpenTheStoredLink) {
  // Needed to run code as a second account.
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  VuruSubscriptionStore store(File());
  ASSERT_TRUE(store.saveSubscription(QStringLiteral("https://sub.vantora.app/sub/abc")));
  // Let the other account read the file, as a careless copy or share would.
  stdfs::permissions(
      dir_.path(), stdfs::perms::owner_all | stdfs::perms::others_read | stdfs::perms::others_exec);
  // This gives the file mode 0604 and the folder above 0705. Without the search right on the
  // folder the other account could not reach the file, and the test would say nothing about the
  // sealing.
  stdfs::permissions(
      File(), stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::others_read);
  const std::string sealed = TestTempDir::Read(File());
  // Only a number comes back from the other account, so each step has its own: 10 when the bytes
  // differ or cannot be read, 11 when the link was opened, 12 when the file was changed, and 0
  // when all is as it should be.
  const int rc = platform::testing::RunAs(*other, [&] {
    if (TestTempDir::Read(File()) != sealed) return 10;  // the file is readable to it
    VuruSubscriptionStore foreign(File());
    if (foreign.getSubscription()) return 11;
    return TestTempDir::Read(File()) == sealed ? 0 : 12;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(TestTempDir::Read(File()), sealed);
}

TEST_F(SubscriptionStoreTest, PlantedLinkAtTheFileIsReplacedNotFollowed) {
  const stdfs::path victim = dir_ / "victim";
  TestTempDir::Write(victim, "keep");
  // The store's file name now leads to "victim", whose text is no subscription, so the store
  // starts with nothing held.
  stdfs::create_symlink(victim, File());
  VuruSubscriptionStore store(File());
  ASSERT_TRUE(store.saveSubscription(QStringLiteral("https://sub.vantora.app/sub/abc")));
  // Writing through the link would have changed this file; replacing the name in the folder leaves
  // it alone.
  EXPECT_EQ(TestTempDir::Read(victim), "keep");
  EXPECT_FALSE(stdfs::is_symlink(File()));
  EXPECT_EQ(OpenFile(File()), kSavedFile);
}

TEST_F(SubscriptionStoreTest, WithoutAFileTheSubscriptionLivesInMemory) {
  // The same value DefaultStorageFile gives when no place can be chosen, so this is also how the
  // client runs in that case.
  VuruSubscriptionStore store(std::nullopt);
  ASSERT_TRUE(store.saveSubscription(QStringLiteral("https://sub.vantora.app/sub/abc")));
  EXPECT_EQ(store.getSubscription()->url.toStdString(), "https://sub.vantora.app/sub/abc");
  EXPECT_TRUE(dir_.Names().empty());
}

TEST_F(SubscriptionStoreTest, DefaultFilePrefersAnExistingOneThenLocalAppData) {
  // Neither folder exists yet, so the first answer cannot come from a stored file and falls to the
  // first data folder.
  const stdfs::path local = dir_ / "local", roaming = dir_ / "roaming";
  vantora::testing::ScopedEnv local_env("LOCALAPPDATA", local.c_str());
  vantora::testing::ScopedEnv roaming_env("APPDATA", roaming.c_str());
  // Nothing stored yet: the Vantora folder under LOCALAPPDATA is made, the account's alone.
  EXPECT_EQ(VuruSubscriptionStore::ResolveDefaultStorageFile().value(),
            local / "Vantora" / kSubscriptionFileName);
  EXPECT_TRUE(stdfs::is_directory(local / "Vantora"));
  // owner_all is mode 0700, with no right for group or others.
  EXPECT_EQ(stdfs::status(local / "Vantora").permissions(), stdfs::perms::owner_all);
  // A file kept under APPDATA is found while LOCALAPPDATA has none.
  stdfs::create_directories(roaming / "Vantora");
  TestTempDir::Write(roaming / "Vantora" / kSubscriptionFileName, "{}");
  EXPECT_EQ(VuruSubscriptionStore::ResolveDefaultStorageFile().value(),
            roaming / "Vantora" / kSubscriptionFileName);
  // The folder is there already because the first call made it. With a file in both places,
  // LOCALAPPDATA wins again.
  TestTempDir::Write(local / "Vantora" / kSubscriptionFileName, "{}");
  EXPECT_EQ(VuruSubscriptionStore::ResolveDefaultStorageFile().value(),
            local / "Vantora" / kSubscriptionFileName);
  // A relative variable would follow the current folder; it is skipped.
  vantora::testing::ScopedEnv relative("LOCALAPPDATA", "relative");
  // Both files still exist, so APPDATA can only be the answer here because the relative value was
  // passed over.
  EXPECT_EQ(VuruSubscriptionStore::ResolveDefaultStorageFile().value(),
            roaming / "Vantora" / kSubscriptionFileName);
}

// Without LOCALAPPDATA and APPDATA the link is kept in this platform's local application data
// folder, never in the temporary folder every account shares.
TEST_F(SubscriptionStoreTest, WithoutTheVariablesTheUsersDataFolderHoldsIt) {
  vantora::testing::ScopedEnv local_env("LOCALAPPDATA", nullptr);
  vantora::testing::ScopedEnv roaming_env("APPDATA", nullptr);
  // XDG_DATA_HOME names the user's data folder on this platform, so the result can be foreseen and
  // stays inside the test's own folder.
  vantora::testing::ScopedEnv xdg("XDG_DATA_HOME", (dir_ / "data").c_str());
  // All three usual names of the temporary folder point to one that does not exist, so the last
  // check would notice if it had been made.
  vantora::testing::ScopedEnv tmp("TMPDIR", (dir_ / "tmp").c_str());
  vantora::testing::ScopedEnv temp("TEMP", (dir_ / "tmp").c_str());
  vantora::testing::ScopedEnv tmp_windows("TMP", (dir_ / "tmp").c_str());
  EXPECT_EQ(VuruSubscriptionStore::ResolveDefaultStorageFile().value(),
            dir_ / "data" / "Vantora" / kSubscriptionFileName);
  EXPECT_FALSE(stdfs::exists(dir_ / "tmp"));
}

// What another account could have prepared in the link's place is never used: a Vantora folder
// of its own (whose file would be loaded and sealed again for this account), a link to a folder
// elsewhere, or a data folder it owns. The link then lives in memory only, and nothing is
// written anywhere.
TEST_F(SubscriptionStoreTest, AFolderAnotherAccountCouldChangeHoldsNoLink) {
  VANTORA_REQUIRE_ROOT();  // files of another owner
  // chown takes a bare number, so no account with this id has to exist; it only has to differ from
  // the one running the test.
  constexpr uid_t kOtherUid = 4242;
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& local)> plant;
  } cases[] = {
      {"the Vantora folder made by another account, with a file in it",
       [](const stdfs::path& local) {
         stdfs::create_directories(local / "Vantora");
         TestTempDir::Write(local / "Vantora" / kSubscriptionFileName, kSavedFile);
         // Only the folder changes owner and the file in it does not, so the refusal has to come
         // from the folder. A failed ASSERT leaves just this lambda, not the test.
         ASSERT_EQ(::chown((local / "Vantora").c_str(), kOtherUid, kOtherUid), 0);
       }},
      {"a link in the Vantora folder's place",
       [](const stdfs::path& local) {
         stdfs::create_directories(local);
         stdfs::create_directory(local.parent_path() / "elsewhere");
         // The target belongs to the running account, so it is the link itself that must be
         // refused, not the owner behind it.
         stdfs::create_directory_symlink(local.parent_path() / "elsewhere", local / "Vantora");
       }},
      {"a data folder of another account's",
       [](const stdfs::path& local) {
         stdfs::create_directories(local);
         // No Vantora folder exists in this case; the owner of its parent is enough for the
         // refusal.
         ASSERT_EQ(::chown(local.c_str(), kOtherUid, kOtherUid), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so nothing planted by one is met by the next.
    TestTempDir dir;
    const stdfs::path local = dir / "local";
    c.plant(local);
    vantora::testing::ScopedEnv local_env("LOCALAPPDATA", local.c_str());
    Result<stdfs::path> file = VuruSubscriptionStore::ResolveDefaultStorageFile();
    ASSERT_FALSE(file) << *file;
    EXPECT_TRUE(file.error().Is(platform::kUserFolderUntrusted)) << file.error().Text();

    // DefaultStorageFile turns the same error into none, and the store built from it works in
    // memory.
    VuruSubscriptionStore store(VuruSubscriptionStore::DefaultStorageFile());
    EXPECT_FALSE(store.file());
    EXPECT_FALSE(store.getSubscription());
    // This link ends in "mine" and the planted one in "abc", so a planted file that was loaded
    // would be told apart.
    ASSERT_TRUE(store.saveSubscription(QStringLiteral("https://sub.vantora.app/sub/mine")));
    EXPECT_EQ(store.getSubscription()->url.toStdString(), "https://sub.vantora.app/sub/mine");
    // Only the first case has a file here. It must still be the plain planted text, neither sealed
    // again nor replaced by the new link.
    if (stdfs::exists(local / "Vantora" / kSubscriptionFileName)) {
      EXPECT_EQ(TestTempDir::Read(local / "Vantora" / kSubscriptionFileName), kSavedFile);
    }
    // The folder exists only in the link case, and there it must have stayed empty.
    EXPECT_TRUE(!stdfs::exists(dir / "elsewhere") || stdfs::is_empty(dir / "elsewhere"));
  }
}

}  // namespace
}  // namespace vantora::ui::vuru
