// The session's files in the engine work folder: the settings file with its writers, the owner
// marker as the host start reads it, and the update resume record, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/profile/subscription/store.h"
#include "client/runtime/vuru/session/recovered_owner.h"
#include "client/runtime/vuru/session/settings_file.h"
#include "client/runtime/vuru/session/update_resume.h"
#include "client/runtime/vuru/session/work_files.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"
#include "testing/vuru/session_test_support.h"

namespace vantora::vuru {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// A private work folder, open for the handle-relative functions.
class WorkFolder {
 public:
  WorkFolder() {
    // The mode is narrowed to the owner before the folder is opened. The fs::Folder values handed
    // out carry the bare descriptor, so they must not be used after this object is gone.
    fsys::permissions(temp_.path(), fsys::perms::owner_all);
    fd_ = ::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // The destructor's body runs before the members are destroyed, so the descriptor is closed
  // before the temporary folder goes away.
  ~WorkFolder() { ::close(fd_); }
  fs::Folder folder() const { return {fd_, temp_.path()}; }
  fsys::path operator/(std::string_view name) const { return temp_.path() / name; }
  std::string Read(std::string_view name) const { return fs::TestTempDir::Read(*this / name); }
  void Write(std::string_view name, std::string_view text) const {
    fs::TestTempDir::Write(*this / name, text);
    // Sets owner-only access whatever the umask is. The planted-file test below shows that a file
    // others may write is refused, so without this a case could fail for its mode instead of its
    // content.
    fsys::permissions(*this / name, fsys::perms::owner_read | fsys::perms::owner_write);
  }

 private:
  fs::TestTempDir temp_;
  int fd_ = -1;
};

// Pins the exact bytes: strictMode is written even when false, autoConnect only when true, and no
// newline ends the file. The same folder serves all cases, so later saves replace an existing
// file.
TEST(VuruSettingsFileTest, WritesTheFlagsInTheirOwnForm) {
  struct Case {
    vuruServiceSettings settings;
    std::string text;
  } cases[] = {
      {{false, false}, "{\n  \"strictMode\": false\n}"},
      {{true, false}, "{\n  \"strictMode\": true\n}"},
      {{false, true}, "{\n  \"strictMode\": false,\n  \"autoConnect\": true\n}"},
      {{true, true}, "{\n  \"strictMode\": true,\n  \"autoConnect\": true\n}"},
  };
  WorkFolder work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(saveVuruSettings(work.folder(), c.settings.strictMode, c.settings.autoConnect));
    EXPECT_EQ(work.Read(kVuruSettingsFile), c.text);
    // Where autoConnect was left out of the text, it must load as false, so the shorter form loses
    // nothing.
    EXPECT_EQ(loadVuruSettings(work.folder()), c.settings);
    EXPECT_EQ(fsys::status(work / kVuruSettingsFile).permissions(),
              fsys::perms::owner_read | fsys::perms::owner_write);
  }
}

// One bad member discards the whole file. With "strictMode":"true" as a string, the valid
// autoConnect beside it is dropped too and both flags load as false. A repeated member is refused
// in the same way, while an unknown one is tolerated.
TEST(VuruSettingsFileTest, ReadsOnlyWhatTheHostCouldHaveWritten) {
  struct Case {
    std::string text;
    vuruServiceSettings settings;
  } cases[] = {
      {R"({"strictMode":true,"note":"kept by a newer host"})", {true, false}},
      {R"({"autoConnect":true})", {false, true}},
      {R"({"strictMode":"true","autoConnect":true})", {}},
      {R"({"strictMode":true,"strictMode":false})", {}},
      {"[true]", {}},
      {"{", {}},
      {"", {}},
  };
  WorkFolder work;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    work.Write(kVuruSettingsFile, c.text);
    EXPECT_EQ(loadVuruSettings(work.folder()), c.settings);
  }
  // A missing file gives the same defaults as a damaged one, so the loader's result does not tell
  // the two apart.
  fsys::remove(work / kVuruSettingsFile);
  EXPECT_EQ(loadVuruSettings(work.folder()), vuruServiceSettings{});
}

// Two threads change different flags of one file at the same moment. Saving a flag means carrying
// the other one over, so a writer working from a stale copy would undo its neighbour's change.
TEST(VuruSettingsFileTest, OverlappingChangesKeepBothFlags) {
  WorkFolder work;
  VuruSettingsFile file(work.folder());
  constexpr int kRounds = 200;
  // The threads meet three times a round: to start together, once both have saved, and once the
  // result has been compared. The strict-mode thread stays parked at the third meeting while the
  // file is loaded, so no write is under way then.
  std::barrier round(2);
  std::vector<std::string> failures;
  std::mutex failures_mu;
  // Both threads report here, so the list has its own mutex. The failures are judged on the main
  // thread after the joins.
  auto note = [&](const Status& s) {
    if (s) return;
    std::lock_guard hold(failures_mu);
    failures.push_back(s.error().Text());
  };
  std::thread strict([&] {
    for (int i = 0; i < kRounds; ++i) {
      round.arrive_and_wait();
      // The two patterns have periods 2 and 3, so six rounds cover all four flag pairs. Between
      // rounds 2 and 3 both flags flip, from false and false to true and true, and a lost update
      // would show.
      note(file.SaveStrictMode(i % 2 == 1));
      round.arrive_and_wait();
      round.arrive_and_wait();
    }
  });
  std::thread autoconnect([&] {
    for (int i = 0; i < kRounds; ++i) {
      round.arrive_and_wait();
      note(file.SetAutoConnect(i % 3 == 0));
      round.arrive_and_wait();
      // Both writers are done: the file holds what each of them wrote last.
      const vuruServiceSettings now = file.Load();
      if (now != vuruServiceSettings{i % 2 == 1, i % 3 == 0}) {
        std::lock_guard hold(failures_mu);
        failures.push_back("round " + std::to_string(i) + " lost a flag");
      }
      round.arrive_and_wait();
    }
  });
  strict.join();
  autoconnect.join();
  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(failures.empty()) << failures.front();
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fsys::directory_iterator(work / ""), fsys::directory_iterator()), 1);
}

// Root is needed to give a file to another account. The planted text sets both flags, so a loader
// that believed it would return true and true instead of the defaults.
TEST(VuruSettingsFileTest, PlantedFilesAreNotBelievedAndWritesReplaceThem) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(account) << account.error().Text();
  const std::string planted = R"({"strictMode":true,"autoConnect":true})";
  fs::TestTempDir elsewhere;
  const fsys::path target = elsewhere / "elsewhere.json";
  fs::TestTempDir::Write(target, planted);

  struct Case {
    std::string name;
    std::function<void(const WorkFolder&)> plant;
  } cases[] = {
      {"link", [&](const WorkFolder& w) { fsys::create_symlink(target, w / kVuruSettingsFile); }},
      {"other account's file",
       [&](const WorkFolder& w) {
         w.Write(kVuruSettingsFile, planted);
         ASSERT_EQ(::chown((w / kVuruSettingsFile).c_str(), account->uid, account->gid), 0);
       }},
      {"file others may write",
       [&](const WorkFolder& w) {
         w.Write(kVuruSettingsFile, planted);
         fsys::permissions(w / kVuruSettingsFile, fsys::perms::others_write,
                           fsys::perm_options::add);
       }},
      {"second name of another file",
       [&](const WorkFolder& w) {
         w.Write("other", planted);
         // This file has the right owner, mode and content; it differs from one of the host's own
         // only in having a second name.
         fsys::create_hard_link(w / "other", w / kVuruSettingsFile);
       }},
      {"folder", [&](const WorkFolder& w) { fsys::create_directory(w / kVuruSettingsFile); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkFolder work;
    c.plant(work);
    EXPECT_EQ(loadVuruSettings(work.folder()), vuruServiceSettings{});
    // The raw read must fail as well. This shows that the defaults above come from refusing the
    // file and not from rejecting its text.
    Result<std::string> read = ReadVuruWorkFile(work.folder(), kVuruSettingsFile, 4096);
    ASSERT_FALSE(read);
    VuruSettingsFile file(work.folder());
    // Saving autoConnect as false also tests the carry-over: had the planted strictMode been read,
    // the new file would say true where the check below expects false.
    Status saved = file.SetAutoConnect(false);
    // A folder at the name cannot be replaced by a file, so the save has to report failure, and
    // there is no content to compare.
    if (c.name == "folder") {
      EXPECT_FALSE(saved);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().Text();
    // The planted entry is replaced by the host's own file; what it pointed to is untouched.
    EXPECT_FALSE(fsys::is_symlink(work / kVuruSettingsFile));
    EXPECT_EQ(work.Read(kVuruSettingsFile), "{\n  \"strictMode\": false\n}");
    EXPECT_EQ(fs::TestTempDir::Read(target), planted);
  }
}

// An empty error in a case means that the read succeeds, and the owner is then compared whole,
// with an empty optional standing for no marker. The cases that fail share one code, and the last
// column tells their cause.
TEST(VuruOwnerMarkerTest, StartReadsTheMarkerItWasLeft) {
  VANTORA_REQUIRE_ROOT();
  struct Case {
    std::string name;
    std::optional<std::string> text;  // nothing: no marker
    std::optional<VuruRecoveredOwner> owner;
    std::string_view error;
    // True when the text could not be bound at all, as with index -1, which does not fit the
    // unsigned field. A wrong or missing name binds well and fails the name rule afterwards, so it
    // is false there.
    bool undecodable;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt, "", false},
      {"before the adapter", "{\"name\":\"VantoraVuru-ui\",\"index\":0}\n",
       VuruRecoveredOwner{"VantoraVuru-ui", 0, 0, true}, "", false},
      {"adapter seen", R"({"name":"VantoraVuru-ui","index":17,"luid":1689399632855040,"x":1})",
       VuruRecoveredOwner{"VantoraVuru-ui", 17, 1689399632855040, true}, "", false},
      {"not JSON", "{\"name\":\"VantoraVuru-ui\"", std::nullopt, kVuruRecoveryMarkerInvalid, true},
      {"not an object", "[]", std::nullopt, kVuruRecoveryMarkerInvalid, true},
      {"negative index", R"({"name":"VantoraVuru-ui","index":-1})", std::nullopt,
       kVuruRecoveryMarkerInvalid, true},
      {"foreign adapter", R"({"name":"Ethernet","index":3})", std::nullopt,
       kVuruRecoveryMarkerInvalid, false},
      {"upper case", R"({"name":"VantoraVuru-UI","index":3})", std::nullopt,
       kVuruRecoveryMarkerInvalid, false},
      {"no name", R"({"index":3})", std::nullopt, kVuruRecoveryMarkerInvalid, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkFolder work;
    if (c.text) work.Write(kVuruOwnerMarkerFile, *c.text);
    Result<std::optional<VuruRecoveredOwner>> got = readVuruOwnerMarkerAt(work.folder());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.owner);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Code(), c.error);
      // Looks for the inner cause, since the outer code is the same for both kinds of rejection.
      EXPECT_EQ(got.error().Is(kVuruOwnerMarkerUndecodable), c.undecodable);
    }
  }
}

// The files behind the link and under the other account hold a marker that would decode. Getting
// the unreadable code therefore shows that they were refused before their text was looked at.
TEST(VuruOwnerMarkerTest, AMarkerThatCannotBeReadIsUnreadable) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> account = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(account) << account.error().Text();
  fs::TestTempDir elsewhere;
  fs::TestTempDir::Write(elsewhere / "m", R"({"name":"VantoraVuru-ui","index":0})");
  struct Case {
    std::string name;
    std::function<void(const WorkFolder&)> plant;
  } cases[] = {
      {"folder", [](const WorkFolder& w) { fsys::create_directory(w / kVuruOwnerMarkerFile); }},
      {"link",
       [&](const WorkFolder& w) {
         fsys::create_symlink(elsewhere / "m", w / kVuruOwnerMarkerFile);
       }},
      {"other account's file",
       [&](const WorkFolder& w) {
         w.Write(kVuruOwnerMarkerFile, R"({"name":"VantoraVuru-ui","index":0})");
         ASSERT_EQ(::chown((w / kVuruOwnerMarkerFile).c_str(), account->uid, account->gid), 0);
       }},
      {"fifo",
       [](const WorkFolder& w) {
         // Opening a fifo for reading normally blocks until a writer appears. No writer comes
         // here, so a reader that waited would hang the test.
         ASSERT_EQ(::mkfifo((w / kVuruOwnerMarkerFile).c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkFolder work;
    c.plant(work);
    Result<std::optional<VuruRecoveredOwner>> got = readVuruOwnerMarkerAt(work.folder());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Code(), kVuruRecoveryMarkerUnreadable);
  }
}

// ---- the update resume record ----

constexpr std::string_view kLink = "https://sub.example.test/s/5b1b7c0d2f6e4a31";

// Fixes the text form of the record, with its member order and indentation, then reads it back.
// The params travel as a JSON string in memory but are written as a nested object.
TEST(VuruUpdateResumeTest, RecordFormat) {
  vuruUpdateResume record;
  // The seconds are 12:00:00 UTC on 1 March 2025. The fraction of 123456700 nanoseconds is a whole
  // number of 100-nanosecond units and so prints as the seven digits 1234567.
  record.savedAt = WallTime(std::chrono::seconds(1740830400)) + std::chrono::nanoseconds(123456700);
  record.wasConnected = true;
  record.strictMode = true;
  record.params = R"({"transportProtocol":"xhttp","lanBypass":true})";
  Result<std::string> text = EncodeVuruUpdateResume(record);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text,
            "{\n  \"schema\": 1,\n  \"savedAt\": \"2025-03-01T12:00:00.1234567Z\",\n"
            "  \"wasConnected\": true,\n  \"strictMode\": true,\n  \"params\": {\n"
            "    \"transportProtocol\": \"xhttp\",\n    \"lanBypass\": true\n  }\n}");
  // Covers the optional members from the other side: autoConnect appears once it is true and empty
  // params vanish, while wasConnected is written even when false.
  record.wasConnected = false;
  record.autoConnect = true;
  record.params.clear();
  EXPECT_EQ(EncodeVuruUpdateResume(record).value(),
            "{\n  \"schema\": 1,\n  \"savedAt\": \"2025-03-01T12:00:00.1234567Z\",\n"
            "  \"wasConnected\": false,\n  \"autoConnect\": true,\n  \"strictMode\": true\n}");

  // Decodes the first text, encoded before the record was changed, so wasConnected is expected to
  // be true again.
  Result<vuruUpdateResume> back = DecodeVuruUpdateResume(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->savedAt, WallTime(std::chrono::seconds(1740830400)) + 123456700ns);
  EXPECT_TRUE(back->wasConnected);
  // Compared as parsed JSON, because the decoded string need not have the spacing or member order
  // of the original.
  EXPECT_EQ(nlohmann::json::parse(back->params),
            nlohmann::json::parse(R"({"transportProtocol":"xhttp","lanBypass":true})"));
  // Another schema number gets a code of its own, so a record from a different host version can be
  // told from a damaged one.
  Result<vuruUpdateResume> other = DecodeVuruUpdateResume(R"({"schema":2,"wasConnected":true})");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Code(), kVuruUpdateResumeSchemaMismatch);
  // Null params read as empty, and an unknown member does no harm as long as the schema matches.
  EXPECT_TRUE(DecodeVuruUpdateResume(R"({"schema":1,"params":null,"future":[1]})")->params.empty());
}

// A session whose preparation hands back a fixed configuration and reports each request.
class ResumeSessionTest : public ::testing::Test {
 protected:
  ResumeSessionTest() {
    options_.protection = protection_;
    options_.hooks.Prepare = [this](const Context&,
                                    std::string_view request) -> Result<std::string> {
      {
        // The request is stored before the signal fires, so a test woken by prepared_ finds it
        // there. The lock is released first, so the woken test does not have to wait for it.
        std::lock_guard hold(mu_);
        requests_.emplace_back(request);
      }
      prepared_.Fire();
      return std::string(R"({"config":{}})");
    };
    // With both preparations the session keeps its last connect's parameters.
    options_.hooks.PrepareReconnect = [](const Context&, std::string_view,
                                         std::string_view config) -> Result<std::string> {
      return std::string(config);
    };
    vpn_ = std::make_shared<VuruVPN>(options_, factory_.Factory());
  }
  // A second controller whose persisted choice is strict mode.
  std::shared_ptr<VuruVPN> StrictSession() {
    // The copied options share the protection double with vpn_, and the factory is shared too, so
    // the doubles' call counts cover both controllers.
    VuruVPNOptions strict = options_;
    strict.strict_mode = true;
    return std::make_shared<VuruVPN>(strict, factory_.Factory());
  }
  std::string Params() const {
    return nlohmann::json{{"subscriptionUrl", kLink}, {"lanBypass", true}}.dump();
  }
  // The host's subscription store in the work folder, holding the link (needs a machine root).
  Result<profile::subscription::Store> StoredLink() {
    Result<profile::subscription::Store> store =
        profile::subscription::NewStore(work_ / kVuruSubscriptionFolder);
    if (!store) return store;
    profile::subscription::Subscription stored;
    stored.URL = kLink;
    if (Status saved = store->Save(stored); !saved) return saved.error();
    return store;
  }
  std::vector<std::string> Requests() {
    // Returns a copy made under the lock, since a resumed connect may add a request from another
    // thread.
    std::lock_guard hold(mu_);
    return requests_;
  }

  WorkFolder work_;
  std::shared_ptr<test::ProtectionDouble> protection_ = std::make_shared<test::ProtectionDouble>();
  test::FactoryDouble factory_;
  VuruVPNOptions options_;
  std::shared_ptr<VuruVPN> vpn_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  DoneSignal prepared_;
};

// Walks one work folder through four situations: no controller, a controller that is down, a
// connected strict session, and one down with autoconnect set. The steps build on the files left
// by those before.
TEST_F(ResumeSessionTest, SaveKeepsTheSessionButNotItsLink) {
  // A fixed clock makes savedAt predictable, so the whole record can be compared below.
  ManualClock clock(WallTime(std::chrono::seconds(1740830400)));
  // No session: nothing is written.
  ASSERT_TRUE(saveVuruUpdateResume(work_.folder(), nullptr, clock));
  EXPECT_FALSE(fsys::exists(work_ / kVuruUpdateResumeFile));

  // Down, without autoconnect: a stale record is removed and nothing is written.
  work_.Write(kVuruUpdateResumeFile, R"({"schema":1,"wasConnected":true,"strictMode":false})");
  ASSERT_TRUE(saveVuruUpdateResume(work_.folder(), vpn_.get(), clock));
  EXPECT_FALSE(fsys::exists(work_ / kVuruUpdateResumeFile));

  // Connected in strict mode (the session's own choice; the settings file says nothing).
  std::shared_ptr<VuruVPN> strict = StrictSession();
  ASSERT_TRUE(strict->Connect(Context::Background(), Params()));
  ASSERT_EQ(strict->Status().state, kStateConnected);
  ASSERT_TRUE(saveVuruUpdateResume(work_.folder(), strict.get(), clock));
  const std::string text = work_.Read(kVuruUpdateResumeFile);
  // The host and the token of the link are searched for separately, so a partly removed link would
  // be noticed too. The full comparison below shows that lanBypass survives while the link's
  // member is dropped.
  EXPECT_EQ(text.find("sub.example.test"), std::string::npos) << text;
  EXPECT_EQ(text.find("5b1b7c0d2f6e4a31"), std::string::npos) << text;
  nlohmann::json record = nlohmann::json::parse(text);
  EXPECT_EQ(record, nlohmann::json::parse(R"({"schema":1,"savedAt":"2025-03-01T12:00:00Z",)"
                                          R"("wasConnected":true,"strictMode":true,)"
                                          R"("params":{"lanBypass":true}})"));
  EXPECT_EQ(fsys::status(work_ / kVuruUpdateResumeFile).permissions(),
            fsys::perms::owner_read | fsys::perms::owner_write);
  ASSERT_TRUE(strict->Stop(Context::Background(), strict->Status().session_id));

  // Down with autoconnect on: the record asks for a connect without having been connected.
  ASSERT_TRUE(saveVuruSettings(work_.folder(), false, true));
  ASSERT_TRUE(saveVuruUpdateResume(work_.folder(), vpn_.get(), clock));
  Result<vuruUpdateResume> loaded = loadVuruUpdateResume(work_.folder());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_FALSE(loaded->wasConnected);
  EXPECT_TRUE(loaded->autoConnect);
}

// Follows one resume from the record on disk to a connected session: the record is consumed, the
// connect waits for its timer, and the link comes from the subscription store because the record
// holds none.
TEST_F(ResumeSessionTest, StartActsOnceWithTheStoredLink) {
  VANTORA_REQUIRE_ROOT();
  platform::testing::ScopedMachineRoot machine;
  Result<profile::subscription::Store> store = StoredLink();
  ASSERT_TRUE(store) << store.error().Text();
  work_.Write(kVuruUpdateResumeFile,
              R"({"schema":1,"savedAt":"2025-03-01T12:00:00Z","wasConnected":true,)"
              R"("strictMode":true,"params":{"lanBypass":true}})");

  test::RecordingClock clock;
  VuruUpdateResumer resumer(clock);
  // Read before the trigger, so the due time of the connect can be worked out exactly from it.
  const SteadyTime checked = clock.Steady();
  ASSERT_TRUE(resumer.checkAndTriggerUpdateResume(vpn_, work_.folder(), &*store));
  // Checked before the clock is moved, so the record is already gone while the connect still
  // waits. An interrupted connect is then not repeated from it at the next start.
  EXPECT_FALSE(fsys::exists(work_ / kVuruUpdateResumeFile));
  // The connect waits its half second first.
  ASSERT_TRUE(clock.WaitForTimerAt(checked + kVuruResumeConnectDelay, 1));
  // Stops one millisecond short of the delay, where a connect that did not wait for its full time
  // would already have fired.
  clock.Advance(kVuruResumeConnectDelay - 1ms);
  EXPECT_FALSE(prepared_.Fired());
  ASSERT_TRUE(clock.AdvanceTo(checked + kVuruResumeConnectDelay, 1));
  // The 30 seconds are a ceiling: a connect that does not come fails the test instead of hanging
  // it.
  ASSERT_TRUE(prepared_.Wait(WithTimeout(Context::Background(), 30s).ctx));
  // The signal fires in the middle of the connect, during preparation. Without the join the status
  // below could still show a connect under way.
  resumer.Join();
  ASSERT_EQ(Requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(Requests()[0]),
            nlohmann::json({{"lanBypass", true}, {"subscriptionUrl", kLink}}));
  EXPECT_EQ(vpn_->Status().state, kStateConnected);

  // Acted once: a second start finds nothing.
  EXPECT_FALSE(resumer.checkAndTriggerUpdateResume(vpn_, work_.folder(), &*store));
  ASSERT_TRUE(vpn_->Shutdown(Context::Background()));
}

// After a strict upgrade the new host starts with the guard the old one kept in force and
// reports protected. A connect of the user's is still refused until the guard is released, but
// the update's resume takes the guard over and connects under it: it is never lifted.
TEST_F(ResumeSessionTest, AStrictResumeConnectsUnderTheGuardTheUpgradeKept) {
  VANTORA_REQUIRE_ROOT();
  platform::testing::ScopedMachineRoot machine;
  Result<profile::subscription::Store> store = StoredLink();
  ASSERT_TRUE(store) << store.error().Text();
  // The guard has to be in place before the controller is built, because the status is expected to
  // be protected right after construction.
  protection_->LeaveGuard(/*active=*/true);
  std::shared_ptr<VuruVPN> vpn = StrictSession();
  ASSERT_EQ(vpn->Status().state, "protected");
  vantora::Status user = vpn->Connect(Context::Background(), Params());
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Text(), "vuru_not_idle");

  // Without params in the record, the resume has nothing but the stored link to build its request
  // from.
  work_.Write(kVuruUpdateResumeFile, R"({"schema":1,"savedAt":"2025-03-01T12:00:00Z",)"
                                     R"("wasConnected":true,"strictMode":true})");
  test::RecordingClock clock;
  VuruUpdateResumer resumer(clock);
  const SteadyTime checked = clock.Steady();
  ASSERT_TRUE(resumer.checkAndTriggerUpdateResume(vpn, work_.folder(), &*store));
  ASSERT_TRUE(clock.AdvanceTo(checked + kVuruResumeConnectDelay, 1));
  ASSERT_TRUE(prepared_.Wait(WithTimeout(Context::Background(), 30s).ctx));
  resumer.Join();
  EXPECT_EQ(vpn->Status().state, kStateConnected);
  EXPECT_TRUE(vpn->Status().strict_mode);
  // One adoption with no arming and no release means that the existing guard was taken over as it
  // stood, with no gap in which it was down or set up anew.
  EXPECT_EQ(protection_->adopt_calls(), 1);
  EXPECT_EQ(protection_->arm_calls(), 0);
  EXPECT_EQ(protection_->release_calls(), 0);
  EXPECT_TRUE(protection_->Pending());
  ASSERT_TRUE(vpn->Shutdown(Context::Background()));
  // The shutdown leaves the guard in force as well; the count is still zero after it.
  EXPECT_EQ(protection_->release_calls(), 0);
}

// Only a strict session takes a guard over, and only one in force; otherwise the resume is
// refused as any connect is, and the guard stays for the user to release.
TEST_F(ResumeSessionTest, AResumeTakesNoGuardItMayNot) {
  // Each case breaks one of the two conditions and meets the other, so neither can stand in for
  // both.
  struct Case {
    const char* name;
    bool strict;
    bool active;
  } cases[] = {{"not strict", false, true}, {"guard not in force", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh double for each case starts its counts at zero and carries no guard over from the
    // case before.
    auto protection = std::make_shared<test::ProtectionDouble>();
    protection->LeaveGuard(c.active);
    VuruVPNOptions options = options_;
    options.protection = protection;
    options.strict_mode = c.strict;
    auto vpn = std::make_shared<VuruVPN>(options, factory_.Factory());
    vantora::Status resumed = vpn->ResumeConnect(Context::Background(), Params());
    ASSERT_FALSE(resumed);
    EXPECT_EQ(resumed.error().Text(), "vuru_not_idle");
    // Counts cannot be negative, so a sum of zero shows that none of the three calls was made.
    EXPECT_EQ(protection->adopt_calls() + protection->arm_calls() + protection->release_calls(), 0);
    EXPECT_TRUE(protection->Pending());
  }
  // No request was prepared, so both refusals came before the connect reached its first hook.
  EXPECT_TRUE(Requests().empty());
}

// Separates the records that stay from those that are consumed. One that cannot be decoded is left
// as it was, byte for byte, while one that decodes is removed even when it leads to no connect.
TEST_F(ResumeSessionTest, RecordsThatLeadNowhere) {
  struct Case {
    std::string name;
    std::string record;
    bool with_store;
    bool kept;  // the file stays
  } cases[] = {
      {"other schema", R"({"schema":2,"wasConnected":true})", true, true},
      {"damaged", R"({"schema":1,"wasConnected":tru)", true, true},
      {"neither connected nor autoconnect",
       R"({"schema":1,"wasConnected":false,"strictMode":true})", true, false},
      {"no link to connect with", R"({"schema":1,"wasConnected":true,"params":null})", false,
       false},
  };
  VANTORA_REQUIRE_ROOT();
  platform::testing::ScopedMachineRoot machine;
  Result<profile::subscription::Store> store =
      profile::subscription::NewStore(work_ / kVuruSubscriptionFolder);
  // The store is opened but nothing is saved in it. The last case passes no store at all, so its
  // record, which asks for a connect, has no source for a link.
  ASSERT_TRUE(store) << store.error().Text();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    work_.Write(kVuruUpdateResumeFile, c.record);
    VuruUpdateResumer resumer;
    EXPECT_FALSE(resumer.checkAndTriggerUpdateResume(vpn_, work_.folder(),
                                                     c.with_store ? &*store : nullptr));
    EXPECT_EQ(fsys::exists(work_ / kVuruUpdateResumeFile), c.kept);
    if (c.kept) {
      EXPECT_EQ(work_.Read(kVuruUpdateResumeFile), c.record);
    }
  }
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
}  // namespace vantora::vuru
