/*
 * Drives the host control against a scripted core program and checks both what each request sends
 * and what its reply turns into. A test first writes the replies for each verb, then lets the
 * control start its children. Each child leaves a record of its arguments, environment, input and
 * process id, which the test reads back to prove what ran or did not run. Timeouts run on a manual
 * clock, while child processes run in real time, so a test waits for a child's record or a due
 * timer before it moves the clock.
 */
#include "ui/console/native_host_control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "testing/console/console_test_support.h"
#include "ui/testing/vuru_test_support.h"

namespace vantora::ui::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Await;
using testing::StepPolls;
using testing::TestConsoleClock;
using testing::With;
using vuru::testing::CoreFixture;

// The given fields overwrite the defaults key by key, so a case can also spoil the envelope:
// Reply({{"id", "pipe"}}) keeps schema 1 and ok true and changes only the id.
json Reply(const json& fields = json::object()) {
  json reply = {{"schema", 1}, {"id", "cli"}, {"ok", true}};
  reply.update(fields);
  return reply;
}

// A reply line padded with a string member to exactly `bytes` bytes.
std::string ReplyOfSize(size_t bytes) {
  // The head is 55 bytes and the tail 2, so 131072 bytes take 131015 letters of padding. A size
  // below 57 would wrap the unsigned subtraction.
  std::string head = R"({"schema":1,"id":"cli","ok":true,"state":"idle","pad":")";
  std::string tail = "\"}";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

// Signal 0 delivers nothing and only tests whether the process exists. A child that has exited but
// was not yet waited for still exists, so false means it was reaped too.
bool Alive(int pid) { return ::kill(pid, 0) == 0; }

class NativeHostControlTest : public ::testing::Test {
 protected:
  // Asking for no service deletes the token file at once, which is what turns the control to a
  // private host. The options point into the fixture's clock, so a control must not outlive the
  // fixture.
  NativeHostControl::Options Options(bool service = true) {
    if (!service) std::filesystem::remove(core_.token());
    return {.executable = CoreFixture::CoreProgram().toStdString(),
            .service_token = core_.token(),
            .private_root = core_.dir() / "private",
            .clock = &clock_.console};
  }
  void SetUp() override { std::filesystem::create_directory(core_.dir() / "private"); }
  // The service answers `status`, and the other methods of `script`.
  void Script(json script) {
    // This replaces any `status` entry of the caller, because ServiceControl needs an idle answer
    // to settle. Tests that script `status` themselves call core_.Script directly.
    script["status"] = {{{"stdout", Reply({{"state", "idle"}}).dump()}}};
    core_.Script(script);
  }
  // A control that has settled on the installed service (the profile methods use its token).
  std::unique_ptr<NativeHostControl> ServiceControl() {
    // The status request made here stays in the call record, so tests that use this control count
    // their calls by verb. The check is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    auto control = std::make_unique<NativeHostControl>(Options());
    EXPECT_TRUE(Await(control->status()));
    return control;
  }
  // The calls of one verb, in order.
  std::vector<json> CallsOf(const std::string& verb) {
    std::vector<json> calls;
    // A request's arguments are the program, `--request` and the verb, so the verb is at index 2.
    // Records with fewer arguments are passed over.
    for (json& call : core_.Calls()) {
      if (call["argv"].size() > 2 && call["argv"][2] == verb) calls.push_back(std::move(call));
    }
    return calls;
  }

  CoreFixture core_;
  TestConsoleClock clock_;
};

// Without a failure code a case must give a result, which its check then looks into. With one, the
// whole reply must fail as a format error with that code.
TEST(HostStatusTest, RepliesBecomeResultsOrFormatFailures) {
  struct Case {
    const char* name;
    json reply;
    int exit_code;
    std::optional<std::string> failure;
    std::function<void(const HostStatus&)> check = {};
  };
  // Both diagnostics are valid as they stand; the failing cases below change one field of a copy,
  // so that field alone explains the failure.
  const json admission = {{"schema", 1}, {"scope", "managed_tun_admission"},
                          {"admissionReady", false}, {"vpnEnabled", false},
                          {"blockers", {"host_stopping"}}};
  const json protection = {{"schema", 1}, {"scope", "protected_tun_status"},
                           {"activationAllowed", false}, {"vpnVerified", false},
                           {"state", "armed"}, {"blockers", {"native_acceptance_required"}}};
  const std::vector<Case> cases = {
      {"ok with exit 1 is not ok", Reply({{"state", "idle"}}), 1, std::nullopt,
       [](const HostStatus& s) {
         // The reply itself says ok, but exit code 1 overrides it. The state is still taken over.
         EXPECT_FALSE(s.ok);
         EXPECT_EQ(s.state, "idle");
       }},
      {"refusal is a result", Reply({{"ok", false}, {"error", "host_stopping"}}), 1, std::nullopt,
       [](const HostStatus& s) { EXPECT_EQ(s.error, "host_stopping"); }},
      {"id other than cli", Reply({{"id", "pipe"}}), 0, "invalid_host_report"},
      {"schema 2", Reply({{"schema", 2}}), 0, "invalid_host_report"},
      {"not an object", json::array({1}), 0, "invalid_host_report"},
      {"profiles keep only complete elements",
       Reply({{"profiles",
               {{{"id", "a"}, {"engine", "xray"}, {"transport", "vless"}},
                {{"id", "b"}, {"engine", 7}, {"transport", "vless"}},
                {{"id", "c"}, {"engine", "nimbar"}, {"transport", "direct"}}}}}),
       0, std::nullopt,
       [](const HostStatus& s) {
         // Element b has a number as its engine and is dropped alone; a and c keep their order and
         // the reply does not fail.
         ASSERT_TRUE(s.profiles);
         EXPECT_EQ(*s.profiles, (std::vector<StoredProfile>{{"a", "xray", "vless"},
                                                            {"c", "nimbar", "direct"}}));
       }},
      {"profile is re-encoded", Reply({{"profile", {{"schema", 1}, {"id", "x"}}}}), 0,
       std::nullopt, [](const HostStatus& s) { EXPECT_EQ(s.profile, R"({"id":"x","schema":1})"); }},
      {"admission", Reply({{"diagnostic", admission}}), 0, std::nullopt,
       [](const HostStatus& s) {
         ASSERT_TRUE(s.admission);
         EXPECT_EQ(s.admission->blockers, std::vector<std::string>{"host_stopping"});
       }},
      {"admission ready with a blocker",
       Reply({{"diagnostic", With(admission, {{"admissionReady", true}})}}), 0,
       "invalid_managed_admission"},
      {"diagnostic of another scope",
       Reply({{"diagnostic", {{"schema", 1}, {"scope", "tracked_proxy_capability"}}}}), 0,
       "invalid_managed_admission"},
      {"protection", Reply({{"diagnostic", protection}}), 0, std::nullopt,
       [](const HostStatus& s) {
         // The cases after this one show that an empty blocker list, 33 blockers or a single
         // blocker of 129 characters each refuse the whole reply, not just the list.
         ASSERT_TRUE(s.protection);
         EXPECT_EQ(s.protection->state, "armed");
       }},
      {"protection without blockers",
       Reply({{"diagnostic", With(protection, {{"blockers", json::array()}})}}), 0,
       "invalid_protection_status"},
      {"protection with 33 blockers",
       Reply({{"diagnostic",
               With(protection, {{"blockers", std::vector<std::string>(33, "x")}})}}),
       0, "invalid_protection_status"},
      {"protection blocker of 129 characters",
       Reply({{"diagnostic",
               With(protection, {{"blockers", {std::string(129, 'x')}}})}}),
       0, "invalid_protection_status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome<HostStatus> status = BuildHostStatus(c.reply, c.exit_code);
    // A failed outcome holds no status to look into, so the loop goes on to the next case here. A
    // failing ASSERT leaves the whole test, and the cases after it do not run.
    if (c.failure) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), (ConsoleError{ErrorKind::kFormat, *c.failure}));
      continue;
    }
    ASSERT_TRUE(status);
    if (c.check) c.check(*status);
  }
}

TEST_F(NativeHostControlTest, ProfileSizeIsCheckedBeforeAnyChildStarts) {
  Script({{"save_profile", {{{"stdout", Reply().dump()}}}}});
  auto service = ServiceControl();
  NativeHostControl& control = *service;
  // Exactly kMaxProfileBytes, the largest profile that is still sent.
  const QString largest(65536, 'a');
  Outcome<HostStatus> saved = Await(control.saveProfile(largest));
  ASSERT_TRUE(saved) << saved.error().code;
  EXPECT_TRUE(saved->ok);
  // The limit counts UTF-8 bytes, not characters: 32769 Cyrillic letters of two bytes each make
  // 65538 bytes and are refused. An empty profile gets the same code as one that is too large.
  for (const QString& refused : {QString(65537, 'a'), QString(), QString(32769, QChar(0x0436))}) {
    Outcome<HostStatus> result = Await(control.saveProfile(refused));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (ConsoleError{ErrorKind::kFormat, "profile_too_large"}));
  }
  // Four saves were asked for and one child is on record, so the three refused ones started none.
  auto calls = CallsOf("save_profile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["stdin"].get<std::string>().size(), 65536u);
  EXPECT_EQ(calls[0]["argv"][2], "save_profile");
  EXPECT_EQ(calls[0]["env"]["VANTORA_HOST_TOKEN_FILE"], core_.token().string());
}

TEST_F(NativeHostControlTest, ProfileIdGoesIntoTheEnvironmentWithinItsLength) {
  Script({{"load_profile", {{{"stdout", Reply().dump()}}}}});
  auto service = ServiceControl();
  NativeHostControl& control = *service;
  ASSERT_TRUE(Await(control.loadProfile(QString(128, 'p'))));
  // One character above the accepted 128, and no character at all; both fail before a child
  // starts, as the single recorded call shows.
  for (const QString& refused : {QString(129, 'p'), QString()}) {
    Outcome<HostStatus> result = Await(control.loadProfile(refused));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "profile_id_invalid");
  }
  auto calls = CallsOf("load_profile");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["env"]["VANTORA_PROFILE_ID"], std::string(128, 'p'));
}

TEST_F(NativeHostControlTest, OutputAboveTheCapFailsAndTheChildIsGone) {
  // The two replies are given out in turn: the first listing gets exactly kMaxHostReportBytes, the
  // second one byte more.
  Script({{"list_profiles",
            {{{"stdout", ReplyOfSize(131072)}}, {{"stdout", ReplyOfSize(131073)}}}}});
  auto service = ServiceControl();
  NativeHostControl& control = *service;
  Outcome<HostStatus> largest = Await(control.listProfiles());
  ASSERT_TRUE(largest) << largest.error().code;
  EXPECT_EQ(largest->state, "idle");
  Outcome<HostStatus> over = Await(control.listProfiles());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), (ConsoleError{ErrorKind::kFormat, "host_report_too_large"}));
  auto calls = CallsOf("list_profiles");
  ASSERT_EQ(calls.size(), 2u);
  // The child must already be gone when the failure is reported, not at some later time.
  EXPECT_FALSE(Alive(calls[1]["pid"].get<int>()));
}

TEST_F(NativeHostControlTest, RequestBudgetKillsAChildThatNeverAnswers) {
  // The child sleeps ten real minutes, so only the control's own time limit can end the request
  // within the test.
  Script({{"list_profiles", {{{"sleep_ms", 600000}}}}});
  auto service = ServiceControl();
  Task<HostStatus> listing = service->listProfiles();
  // The child must have recorded itself before time moves, since its process id is read from that
  // record at the end.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return CallsOf("list_profiles").size() == 1; }, 60000));
  // Advancing before the timer is set would start the 45 seconds from the later time, and the
  // request would then never run out.
  ASSERT_TRUE(clock_.manual.WaitForTimerDue(clock_.Now() + 45s, 60s));
  clock_.manual.Advance(45s);
  Outcome<HostStatus> result = Await(listing);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ErrorKind::kTimeout);
  EXPECT_FALSE(Alive(CallsOf("list_profiles")[0]["pid"].get<int>()));
}

// A missing service comes back as a status with ok false and an error, not as a failed outcome,
// and no request is recorded.
TEST_F(NativeHostControlTest, ProtectionNeedsTheServiceTokenFile) {
  NativeHostControl control(Options(/*service=*/false));
  Outcome<HostStatus> result = Await(control.protectionStatus());
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->error, "privileged_service_required");
  EXPECT_TRUE(core_.Calls().empty());
}

TEST_F(NativeHostControlTest, StopThatIsNotIdleSendsNoStatus) {
  // `status` is scripted although it must not be asked: a request for it would be answered and
  // show up as a second call.
  core_.Script({{"status", {{{"stdout", Reply({{"state", "idle"}}).dump()}}}},
                {"stop", {{{"stdout", Reply({{"state", "stopping"}}).dump()}}}}});
  NativeHostControl control(Options());
  Outcome<HostStatus> result = Await(control.stopAndVerify());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error, "stop_unconfirmed");
  auto calls = core_.Calls();
  // The stop is also the first call of a fresh control, so no status request goes ahead of it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"][2], "stop");
}

TEST_F(NativeHostControlTest, ConfirmedStopAsksStatusOfTheSameHost) {
  core_.Script({{"status", {{{"stdout", Reply({{"state", "idle"}}).dump()}}}},
                {"stop", {{{"stdout", Reply({{"state", "idle"}}).dump()}}}}});
  NativeHostControl control(Options());
  Outcome<HostStatus> result = Await(control.stopAndVerify());
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->state, "idle");
  auto calls = core_.Calls();
  // The stop alone is not enough: its idle reply is followed by one status request, sent with the
  // same token file.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["argv"][2], "status");
  EXPECT_EQ(calls[1]["env"]["VANTORA_HOST_TOKEN_FILE"], core_.token().string());
}

TEST_F(NativeHostControlTest, MissingProgramIsNotPackaged) {
  NativeHostControl::Options options = Options();
  options.executable = core_.dir() / "no-such-core";
  NativeHostControl control(options);
  Outcome<HostStatus> result = Await(control.status());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ConsoleError{ErrorKind::kFileSystem, "runtime_not_packaged"}));
}

// The private host: no service token file, so the control starts `--host` with a token file in a
// fresh folder of its own and waits for the file.
struct PrivateStart {
  // Manual time from the start of the request to the writing of the token file. It must be a
  // multiple of kHostStartPoll, or no step hits it exactly and the file is never written.
  std::chrono::milliseconds token_at;
  bool used;
};

class PrivateHostTest : public NativeHostControlTest,
                        public ::testing::WithParamInterface<PrivateStart> {};

TEST_P(PrivateHostTest, TokenWithinFiveSecondsIsUsedLaterTheHostIsKilled) {
  NativeHostControl control(Options(/*service=*/false));
  const SteadyTime start = clock_.Now();
  // The request runs up to its first wait before it returns, so the token path is already chosen
  // on the next line. The path is copied because a timeout clears it in the control.
  Task<HostStatus> status = control.status();
  ASSERT_TRUE(control.tokenFile());
  const std::filesystem::path token = *control.tokenFile();
  const std::filesystem::path folder = token.parent_path();
  EXPECT_EQ(folder.parent_path(), core_.dir() / "private");
  // The mask leaves out the set-id and sticky bits, so the comparison covers only the access
  // rights: all for the owner, none for group and others.
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The host records itself as soon as it runs.
  std::vector<json> host_calls;
  // The comma expression stores the parsed line and yields true, which ends the wait, so one
  // record is kept.
  ASSERT_TRUE(ui::testing::WaitUntil([&] {
    std::ifstream in(folder / "calls.jsonl");
    std::string line;
    return static_cast<bool>(std::getline(in, line)) &&
           (host_calls.push_back(json::parse(line)), true);
  }, 60000));
  const int host_pid = host_calls[0]["pid"].get<int>();
  EXPECT_EQ(host_calls[0]["argv"][1], "--host");

  StepPolls(clock_, status, kHostStartPoll, start + 6s, [&](SteadyTime now) {
    if (now - start != GetParam().token_at) return;
    // The script goes in before the token, because the token's appearance is what lets the control
    // send its request, and the answer must be there by then.
    fs::TestTempDir::Write(folder / "fake-core.json",
                           json({{"status", {{{"stdout", Reply({{"state", "idle"}}).dump()}}}}})
                               .dump());
    fs::TestTempDir::Write(token, "token\n");
  });
  Outcome<HostStatus> result = Await(status);
  if (GetParam().used) {
    ASSERT_TRUE(result) << result.error().code;
    EXPECT_EQ(result->state, "idle");
    EXPECT_TRUE(control.hasPrivateHost());
    EXPECT_TRUE(Alive(host_pid));
  } else {
    // A timeout has to undo the whole start: the process, the token path and the folder on disk.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (ConsoleError{ErrorKind::kTimeout, "host_start_timeout"}));
    EXPECT_FALSE(control.hasPrivateHost());
    EXPECT_FALSE(control.tokenFile());
    EXPECT_FALSE(Alive(host_pid));
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
}

// 100 ms on either side of the five seconds of kHostStartWait, at the 98th and the 102nd poll
// step.
INSTANTIATE_TEST_SUITE_P(Starts, PrivateHostTest,
                         ::testing::Values(PrivateStart{4900ms, true},
                                           PrivateStart{5100ms, false}));

TEST_F(NativeHostControlTest, PrivateTokenOfAnotherKindIsNotReady) {
  NativeHostControl control(Options(/*service=*/false));
  const std::filesystem::path dir = core_.dir() / "private";
  fs::TestTempDir::Write(dir / "real", "token\n");
  // The link leads to a file that passes by itself, so its refusal shows that the link is judged
  // and not its target.
  std::filesystem::create_symlink(dir / "real", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  EXPECT_TRUE(PrivateTokenReady(dir / "real"));
  EXPECT_FALSE(PrivateTokenReady(dir / "link"));
  EXPECT_FALSE(PrivateTokenReady(dir / "folder"));
  EXPECT_FALSE(PrivateTokenReady(dir / "missing"));
}

}  // namespace
}  // namespace vantora::ui::console
