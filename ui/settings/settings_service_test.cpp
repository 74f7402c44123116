/*
 * Checks the settings service and its storage from outside: values go in through the setters, then
 * the settings in memory, the count of changed signals and the stored text are compared. Some
 * tests use storage in memory that counts writes and clears; others use a real file in a temporary
 * folder and alter file operations, environment variables or folder owners to force failures.
 * Saves run on another thread, so a test waits on the returned future before it looks at what was
 * written.
 */
#include "ui/settings/settings_service.h"
#include "ui/settings/test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QSignalSpy>
#include <filesystem>
#include <functional>
#include <mutex>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/filesec/data_folder.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

namespace vantora::ui::settings {
namespace {

using fs::TestTempDir;

using testing::MemoryStorage;

// Joins a service to storage in memory and a counter of its changed signal. The service owns the
// storage; `storage` is a plain pointer for looking inside it, valid as long as `service` lives.
// Members are destroyed in reverse order, so the spy goes before the service it watches.
struct Fixture {
  explicit Fixture(std::optional<std::string> text = std::nullopt) {
    auto owned = std::make_unique<MemoryStorage>(std::move(text));
    storage = owned.get();
    service = std::make_unique<SettingsService>(std::move(owned));
    spy = std::make_unique<QSignalSpy>(service.get(), &SettingsService::changed);
  }
  MemoryStorage* storage;
  std::unique_ptr<SettingsService> service;
  std::unique_ptr<QSignalSpy> spy;
};

using vantora::testing::ScopedEnv;

// Blank text leaves the defaults in place, yet the load still counts as done and signals once.
TEST(SettingsServiceTest, LoadReplacesOnlyWithNonBlankText) {
  Fixture blank(std::string(" \n\t "));
  EXPECT_FALSE(blank.service->isLoaded());
  blank.service->Load();
  EXPECT_TRUE(blank.service->isLoaded());
  EXPECT_EQ(blank.spy->count(), 1);
  EXPECT_EQ(blank.service->settings(), ClientSettings());

  Fixture stored(std::string(R"({"theme_mode":"light","lan_bypass":false})"));
  stored.service->Load();
  EXPECT_EQ(stored.service->settings().theme_mode(), "light");
  EXPECT_FALSE(stored.service->settings().lan_bypass());
}

// The stored text names a theme and nothing else, so the other values are the defaults: lan_bypass
// true, no custom domains, simple mode. Setting those again must neither signal nor write.
TEST(SettingsServiceTest, SettersChangeNothingForTheCurrentValue) {
  Fixture f(std::string(R"({"theme_mode":"dark"})"));
  f.service->Load();
  // The load itself signalled once; dropping that lets the count below cover the setters alone.
  f.spy->clear();
  f.service->SetLanBypass(true).waitForFinished();
  // Trimming and lower-casing turn this into the stored "dark", so it is no change.
  f.service->SetThemeMode("  DARK ").waitForFinished();
  f.service->SetCustomBypassDomains({}).waitForFinished();
  f.service->SetClientMode(ClientMode::kSimple).waitForFinished();
  EXPECT_EQ(f.spy->count(), 0);
  EXPECT_EQ(f.storage->writes(), 0);

  f.service->SetLanBypass(false).waitForFinished();
  EXPECT_EQ(f.spy->count(), 1);
  EXPECT_EQ(f.storage->writes(), 1);
  EXPECT_FALSE(ClientSettings::FromRawJson(*f.storage->Read()).lan_bypass());
}

TEST(SettingsServiceTest, BypassListsAreNormalisedAndDeduplicated) {
  Fixture f;
  f.service->AddCustomBypassDomain("  Example.COM ").waitForFinished();
  f.service->AddCustomBypassDomain("EXAMPLE.com").waitForFinished();
  f.service->AddCustomBypassDomain("   ").waitForFinished();
  // Lower-casing has to reach beyond ASCII: the Cyrillic capitals are stored as small letters.
  f.service->AddCustomBypassDomain("Пример.РФ").waitForFinished();
  EXPECT_EQ(f.service->settings().custom_bypass_domains(),
            (std::vector<std::string>{"example.com", "пример.рф"}));
  f.service->RemoveCustomBypassDomain("EXAMPLE.COM").waitForFinished();
  EXPECT_EQ(f.service->settings().custom_bypass_domains(), (std::vector<std::string>{"пример.рф"}));

  f.service->AddAppBypass(" Org.Example.App ").waitForFinished();
  f.service->AddAppBypass("Org.Example.App").waitForFinished();
  EXPECT_EQ(f.service->settings().app_bypass_list(), (std::vector<std::string>{"Org.Example.App"}));
  // Seven calls give four writes: two domains added, one removed, one app added. The repeated
  // domain, the blank one and the repeated app write nothing.
  EXPECT_EQ(f.storage->writes(), 4);
}

// A setter is silent when the value stays the same, but a reset signals, clears and writes
// regardless. The final read also proves the order: had the clear come after the write, the
// storage would be empty.
TEST(SettingsServiceTest, ResetNotifiesAndRewritesEvenAtDefaults) {
  Fixture f;
  f.service->ResetToDefaults().waitForFinished();
  EXPECT_EQ(f.spy->count(), 1);
  EXPECT_EQ(f.storage->clears(), 1);
  EXPECT_EQ(f.storage->Read(), ClientSettings().ToRawJson());
}

// Twenty saves start with no wait between them. Waiting for the last future is enough because
// saves run in the order they were asked for, so channel-18 is already on disk when channel-19
// replaces it.
TEST(SettingsServiceTest, QuickChangesLeaveTheLatestValueInTheFile) {
  TestTempDir dir;
  SettingsService service(std::make_unique<FileSettingsStorage>(dir / "client_settings.json"));
  QFuture<void> last;
  for (int i = 0; i < 20; ++i) last = service.SetUpdateChannel("channel-" + std::to_string(i));
  last.waitForFinished();
  auto stored = ClientSettings::FromRawJson(TestTempDir::Read(dir / "client_settings.json"));
  EXPECT_EQ(stored.update_channel(), "channel-19");
}

// Compares the whole text, which pins the key order, the spacing and the defaults: a setting added
// or a default changed has to be changed here too.
TEST(SettingsServiceTest, ThemeChangeToDarkWritesTheExactDocument) {
  TestTempDir dir;
  SettingsService service(std::make_unique<FileSettingsStorage>(dir / "client_settings.json"));
  service.Load();
  service.SetThemeMode("dark").waitForFinished();
  EXPECT_EQ(TestTempDir::Read(dir / "client_settings.json"),
            R"({"mode":"simple","node_selection":"auto","transport_protocol":"auto",)"
            R"("strict_kill_switch":false,"app_bypass_list":[],"custom_bypass_domains":[],)"
            R"("lan_bypass":true,"game_bypass":true,"dns_provider":"secure","custom_dns":"",)"
            R"("block_ipv6":true,"auto_launch":true,"auto_connect":false,"close_to_tray":true,)"
            R"("update_channel":"vuru","theme_mode":"dark","send_crash_reports":true})");
  // Nothing but the settings file is left in the folder.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"client_settings.json"});
}

// Makes the rename that puts the new file in place fail, then checks that the old text survives,
// no temporary file stays behind and the failure is logged once.
TEST(SettingsServiceTest, FailedReplacementKeepsTheOldFileWhole) {
  TestTempDir dir;
  auto file = dir / "client_settings.json";
  const std::string old_text = R"({"theme_mode":"light"})";
  TestTempDir::Write(file, old_text);
  SettingsService service(std::make_unique<FileSettingsStorage>(file));
  service.Load();

  // A message handler is a plain function pointer, so the lambda can capture nothing and the list
  // has to be static.
  static QStringList messages;
  messages.clear();
  auto previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext&, const QString& text) { messages << text; });
  {
    fs::FileOps ops = fs::Ops();
    ops.rename_replace = [](const fs::Path&, const fs::Path&) -> Status {
      return Error::Win(win::kErrorInvalidParameter, "rename refused by the test");
    };
    fs::ScopedFileOpsOverride override_ops(ops);
    // The wait must end inside this block: the save runs on another thread and has to meet the
    // refused rename before the override is lifted.
    service.SetThemeMode("dark").waitForFinished();
  }
  qInstallMessageHandler(previous);

  EXPECT_EQ(TestTempDir::Read(file), old_text);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"client_settings.json"});
  EXPECT_EQ(service.settings().theme_mode(), "dark");  // the value stays in memory
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages[0].startsWith("SettingsService.save error: ")) << messages[0].toStdString();

  // The next change tries again and succeeds.
  service.SetLanBypass(false).waitForFinished();
  auto stored = ClientSettings::FromRawJson(TestTempDir::Read(file));
  EXPECT_EQ(stored.theme_mode(), "dark");
  EXPECT_FALSE(stored.lan_bypass());
}

TEST(SettingsStorageTest, ReadRefusesWhatIsNotUtf8) {
  TestTempDir dir;
  FileSettingsStorage storage(dir / "client_settings.json");
  EXPECT_EQ(storage.Read(), std::nullopt);
  // The byte 0xff occurs in no valid UTF-8 text, so the read gives nothing although the file
  // exists.
  TestTempDir::Write(dir / "client_settings.json", "{\"mode\":\"\xff\"}");
  EXPECT_EQ(storage.Read(), std::nullopt);
  TestTempDir::Write(dir / "client_settings.json", "{}");
  EXPECT_EQ(storage.Read(), "{}");
  storage.Clear();
  // The second call finds no file and must pass quietly.
  storage.Clear();
  EXPECT_TRUE(dir.Names().empty());
}

// Walks down the order of base folders: LOCALAPPDATA wins over APPDATA, and the platform's own
// data folder comes last.
TEST(SettingsStorageTest, DefaultFileFollowsTheEnvironment) {
  TestTempDir dir;
  std::string local = (dir / "local").string();
  std::string roaming = (dir / "roaming").string();
  {
    ScopedEnv l("LOCALAPPDATA", local.c_str());
    ScopedEnv r("APPDATA", roaming.c_str());
    EXPECT_EQ(FileSettingsStorage::ResolveDefaultFile().value(),
              dir / "local" / "Vantora" / "client_settings.json");
  }
  {
    ScopedEnv l("LOCALAPPDATA", nullptr);
    ScopedEnv r("APPDATA", roaming.c_str());
    EXPECT_EQ(FileSettingsStorage::ResolveDefaultFile().value(),
              dir / "roaming" / "Vantora" / "client_settings.json");
    // Resolving the path also makes the folder; nothing has been written yet.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "roaming" / "Vantora"));
    // The settings folder is the account's alone.
    EXPECT_EQ(std::filesystem::status(dir / "roaming" / "Vantora").permissions(),
              std::filesystem::perms::owner_all);
  }
  {
    // Empty and relative values would put the file in whatever the current folder is; without
    // either variable the file is in this platform's local application data folder, never in
    // the temporary folder every account shares.
    ScopedEnv l("LOCALAPPDATA", "");
    ScopedEnv r("APPDATA", "relative/folder");
    ScopedEnv x("XDG_DATA_HOME", (dir / "xdg").string().c_str());
    ScopedEnv t("TMPDIR", (dir / "tmp").string().c_str());
    EXPECT_EQ(FileSettingsStorage::ResolveDefaultFile().value(),
              dir / "xdg" / "Vantora" / "client_settings.json");
    ScopedEnv x_unset("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", (dir / "home").string().c_str());
    EXPECT_EQ(FileSettingsStorage::ResolveDefaultFile().value(),
              dir / "home" / ".local" / "share" / "Vantora" / "client_settings.json");
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));
  }
}

// A settings folder another account could change holds no settings: the service keeps them in
// memory, says why at each load and save, and writes nothing anywhere.
TEST(SettingsStorageTest, AFolderAnotherAccountCouldChangeHoldsNoSettings) {
  VANTORA_REQUIRE_ROOT();  // files of another owner
  constexpr uid_t kOtherUid = 4242;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& local)> plant;
  } cases[] = {
      {"the Vantora folder made by another account",
       [](const std::filesystem::path& local) {
         std::filesystem::create_directories(local / "Vantora");
         ASSERT_EQ(::chown((local / "Vantora").c_str(), kOtherUid, kOtherUid), 0);
       }},
      {"a link in the Vantora folder's place",
       [](const std::filesystem::path& local) {
         // The link's target lies beside `local`, still inside the temporary folder, so the search
         // at the end would find a file written through the link.
         std::filesystem::create_directories(local);
         std::filesystem::create_directory(local.parent_path() / "elsewhere");
         std::filesystem::create_directory_symlink(local.parent_path() / "elsewhere",
                                                   local / "Vantora");
       }},
      {"an application data folder of another account's",
       [](const std::filesystem::path& local) {
         std::filesystem::create_directories(local);
         ASSERT_EQ(::chown(local.c_str(), kOtherUid, kOtherUid), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestTempDir dir;
    const std::filesystem::path local = dir / "local";
    c.plant(local);
    ScopedEnv l("LOCALAPPDATA", local.c_str());
    Result<std::filesystem::path> file = FileSettingsStorage::ResolveDefaultFile();
    ASSERT_FALSE(file) << *file;
    EXPECT_TRUE(file.error().Is(platform::kUserFolderUntrusted)) << file.error().Text();

    SettingsService service;
    service.Load();
    EXPECT_TRUE(service.isLoaded());
    EXPECT_EQ(service.settings(), ClientSettings());
    // Flipping the default guarantees a real change, so a save is attempted and the new value can
    // be seen in memory.
    service.SetLanBypass(!ClientSettings().lan_bypass()).waitForFinished();
    EXPECT_NE(service.settings(), ClientSettings());
    EXPECT_FALSE(service.storage().Write("{}"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
      EXPECT_NE(entry.path().filename(), "client_settings.json") << entry.path();
    }
  }
}

}  // namespace
}  // namespace vantora::ui::settings
