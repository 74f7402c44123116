/*
 * Drives a control through its public calls, with lambdas standing for the labs, guard and
 * recovery functions, and compares the JSON replies. One helper expects a document and parses it;
 * the other expects an error and returns its text. Signals and a manual clock steer the timing,
 * not real sleeping. Whatever a lab task refers to is declared before the control, so that the
 * control's destructor, which waits for the task, runs first.
 */
#include "client/runtime/host/network_control.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/host/reply_codes.h"

namespace vantora::host {
namespace {

using nlohmann::json;

constexpr std::string_view kLabMethods[] = {
    "network_lab_start",           "network_lab_hold_start", "network_packet_lab_start",
    "network_roundtrip_lab_start", "network_udp_lab_start",  "network_dns_lab_start",
    "network_dns_hijack_lab_start"};

json Reply(NetworkControl& control, std::string_view method) {
  Result<std::string> doc = control.Call(Context::Background(), method);
  // The streamed text is evaluated only when the expectation fails, so error() is not asked of a
  // good result.
  EXPECT_TRUE(doc) << method << ": " << doc.error().Text();
  // A failed call gives a null value, which keeps the test running and makes the caller's
  // comparison fail as well.
  return doc ? json::parse(*doc) : json();
}

std::string FailureOf(NetworkControl& control, std::string_view method) {
  Result<std::string> doc = control.Call(Context::Background(), method);
  EXPECT_FALSE(doc) << method << " answered " << *doc;
  return doc ? std::string() : doc.error().Text();
}

// A lab that runs until the test lets it finish.
struct HeldLab {
  // The runner ignores its context, so a cancel does not end it: `release` must be fired before
  // Close or the destructor runs, or they would wait without end.
  LabRunner Runner(bool success) {
    return [this, success](const Context&) {
      release.Wait();
      return LabReport{success, R"({"success":)" + std::string(success ? "true" : "false") + "}"};
    };
  }
  DoneSignal release;
};

TEST(NetworkControlTest, WithoutLabsTheLabMethodsAreNotFoundAndTheStatusIsIdle) {
  NetworkControl control({});
  // Before the first lab there is no id and no report, and the empty state reads as idle.
  EXPECT_EQ(Reply(control, "network_lab_status"), json({{"state", "idle"}}));
  for (std::string_view method : kLabMethods) {
    EXPECT_EQ(FailureOf(control, method), codes::kMethodNotFound) << method;
  }
  // An unknown name falls through to the lab lookup and so gets the same error as a lab without a
  // runner.
  EXPECT_EQ(FailureOf(control, "network_unknown"), codes::kMethodNotFound);
  // None of them kept the lock.
  EXPECT_EQ(Reply(control, "network_protection_status")["blockers"],
            json({"protected_path_not_configured"}));
  EXPECT_EQ(Reply(control, "network_protection_status"),
            json::parse(R"({"schema":1,"scope":"protected_tun_status","state":"unknown",)"
                        R"("activationAllowed":false,"vpnVerified":false,)"
                        R"("blockers":["protected_path_not_configured"]})"));
}

TEST(NetworkControlTest, ARunningLabHoldsTheLockUntilItEnds) {
  HeldLab lab;
  int reconciles = 0;
  // No guard and no idle function are set, so the lifecycle lock and the closing flag are the only
  // things that can refuse here.
  NetworkControl control({.run = lab.Runner(true),
                          .inspect = [](const Context&) -> Result<std::string> { return "{}"; },
                          .reconcile =
                              [&](const Context&) {
                                ++reconciles;
                                return ReconcileOutcome{R"({"state":"clear"})", "", OkStatus()};
                              },
                          .admission = [](const Context&) { return AdmissionReport{true}; }});
  auto profile_op = control.GuardedProfileOperation(
      control.DefaultProfileGuard(), [](const Context&, const Profile&) { return OkStatus(); });

  json started = Reply(control, "network_lab_start");
  ASSERT_EQ(started["state"], "running");
  const std::string id = started["id"];
  // The prefix has 3 characters and the id 32, which makes 35.
  EXPECT_TRUE(id.starts_with("vn-") && id.size() == 35) << id;

  EXPECT_EQ(Reply(control, "network_lab_start"), json({{"state", "busy"}}));
  EXPECT_EQ(Reply(control, "network_recovery_inspect"), json({{"state", "busy"}}));
  EXPECT_EQ(Reply(control, "network_recovery_reconcile"), json({{"state", "busy"}}));
  // Busy rather than not found, because the lock is tried before the name is looked up.
  EXPECT_EQ(Reply(control, "network_unknown"), json({{"state", "busy"}}));
  // The admission function would report ready, but it is not asked while the lock is taken, so
  // this is the only blocker.
  EXPECT_EQ(Reply(control, "network_managed_admission")["blockers"],
            json({"network_operation_busy"}));
  EXPECT_EQ(Reply(control, "network_protection_status")["blockers"],
            json({"network_operation_busy"}));
  EXPECT_EQ(Reply(control, "network_lab_status"), json({{"id", id}, {"state", "running"}}));
  // A wrapped operation reports the taken lock as an error, not as a state document.
  Status busy = profile_op(Context::Background(), Profile{});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), kNetworkOperationBusy);
  // The busy reply came before the reconcile function could run.
  EXPECT_EQ(reconciles, 0);

  // Must come before Close, whose cancel this lab would not notice.
  lab.release.Fire();
  control.Close();  // waits for the lab to end
  EXPECT_EQ(Reply(control, "network_lab_status"),
            json({{"id", id}, {"report", {{"success", true}}}, {"state", "completed"}}));
  // Closed: the lock is free again, but every change is refused.
  EXPECT_EQ(FailureOf(control, "network_lab_start"), codes::kHostStopping);
  // Reconcile shows closing as busy, where the lab start and the profile operation name
  // host_stopping.
  EXPECT_EQ(Reply(control, "network_recovery_reconcile"), json({{"state", "busy"}}));
  EXPECT_EQ(Reply(control, "network_protection_status")["blockers"], json({"host_stopping"}));
  Status stopping = profile_op(Context::Background(), Profile{});
  ASSERT_FALSE(stopping);
  EXPECT_EQ(stopping.error().Text(), codes::kHostStopping);
  // Inspection does not look at the closing flag, so the "{}" of its function still comes through.
  EXPECT_EQ(Reply(control, "network_recovery_inspect"), json::object());
}

// A client that reads a lab's end may start the next lab at once: the lock is given back before
// the end can be read, never after.
TEST(NetworkControlTest, ALabsEndIsShownOnlyOnceTheNextLabMayStart) {
  // Written by the lab task and read here only after `ran` has fired, which puts the two in order.
  std::optional<Context> lab_ctx;
  DoneSignal ran;
  NetworkControl control({.run =
                              [&](const Context& ctx) {
                                lab_ctx = ctx;
                                // Fired while the runner is still inside its call, so the end of
                                // the lab is not yet recorded when the test wakes.
                                ran.Fire();
                                return LabReport{true, "{}"};
                              },
                          .run_packet = [](const Context&) { return LabReport{true, "{}"}; }});
  ASSERT_EQ(Reply(control, "network_lab_start")["state"], "running");
  // The lab's context ends as its end is recorded, and the status waits for that record: the
  // next start comes as soon after the lab's end as a client can see it.
  ran.Wait();
  lab_ctx->Wait();
  // The task cancels the context with mu_ held and keeps it until the state is written. The status
  // needs that mutex, so it cannot still read "running" here.
  EXPECT_EQ(Reply(control, "network_lab_status")["state"], "completed");
  // Would be "busy" if the lock were given back only after the end could be read.
  EXPECT_EQ(Reply(control, "network_packet_lab_start")["state"], "running");
  control.Close();
}

TEST(NetworkControlTest, ALabCutShortByItsDeadlineFails) {
  // Declared first because the control keeps a reference to it.
  ManualClock clock;
  NetworkControl control({.run_dns =
                              [](const Context& ctx) {
                                // Runs until its context ends.
                                IgnoreError(SleepFor(ctx, std::chrono::hours(1)));
                                return LabReport{false, R"({"blocker":"deadline"})"};
                              }},
                         clock);
  json started = Reply(control, "network_dns_lab_start");
  ASSERT_EQ(started["state"], "running");
  ASSERT_TRUE(clock.WaitForTimers(1));  // the lab's deadline, made with the lab
  // Forty seconds reach the lab's deadline but not the end of the one-hour sleep, so the runner
  // wakes through its context.
  clock.Advance(kLabBudget);
  control.Close();
  // The state is "failed" because the runner returned success false; the passed deadline alone
  // would not set it.
  EXPECT_EQ(
      Reply(control, "network_lab_status"),
      json({{"id", started["id"]}, {"report", {{"blocker", "deadline"}}}, {"state", "failed"}}));
}

TEST(NetworkControlTest, GuardAndIdleRefuseChanges) {
  const std::string kVpnActive = "vuru_vpn_active_or_recovery_required";
  // A row sets what the guard and idle functions answer and whether the managed tunnel is enabled,
  // then gives the replies that must follow. A null `lab_reply` means no refusal document: the lab
  // starts, or the call fails because the guard itself did.
  struct Case {
    const char* name;
    Result<std::string> guard;
    bool idle;
    bool managed;
    json lab_reply;
    json admission_blockers;
    bool reconcile_busy;
  } cases[] = {
      {"all clear", std::string(), true, true, json(), json::array(), false},
      {"session connected", kVpnActive, false, true, json({{"state", kVpnActive}}),
       json({kVpnActive, "profile_not_idle"}), true},
      {"engines busy", std::string(), false, false, json({{"state", "profile_not_idle"}}),
       json({"managed_tun_experiment_disabled", "profile_not_idle"}), true},
      {"gate unreadable", Error("recovery_unknown"), true, true, json(),
       json({"recovery_state_unavailable"}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeldLab lab;
    // Released in advance, so a lab that starts ends by itself and Close does not hang.
    lab.release.Fire();
    NetworkControl control({.run = lab.Runner(true),
                            .guard = [&](const Context&) { return c.guard; },
                            .idle = [&] { return c.idle; },
                            .reconcile =
                                [](const Context&) {
                                  return ReconcileOutcome{"{}", "", OkStatus()};
                                },
                            .admission =
                                [&](const Context&) {
                                  AdmissionReport report{true, true};
                                  // The tunnel's own report may name it already; it still appears
                                  // once.
                                  if (!c.managed)
                                    report.AddBlocker("managed_tun_experiment_disabled");
                                  return report;
                                },
                            .managed_tun_enabled = c.managed});
    // Asked before the lab start: with a lab running, the only blocker would be
    // network_operation_busy.
    json admission = Reply(control, "network_managed_admission");
    // The order counts: the tunnel's own codes, then the host's, the guard's and the idle test's.
    // In the "engines busy" row the tunnel has named the disabled experiment already, the host's
    // repeat is dropped, the guard is silent and profile_not_idle comes last.
    EXPECT_EQ(admission["blockers"], c.admission_blockers);
    EXPECT_EQ(admission["admissionReady"], c.admission_blockers.empty());
    // Reconcile asks the idle function but not the guard, so the "gate unreadable" row still gets
    // its document.
    EXPECT_EQ(Reply(control, "network_recovery_reconcile") == json({{"state", "busy"}}),
              c.reconcile_busy);
    Result<std::string> lab_reply = control.Call(Context::Background(), "network_lab_start");
    if (!c.guard) {
      ASSERT_FALSE(lab_reply);
      // The error that admission turned into recovery_state_unavailable comes out of a lab start
      // unchanged.
      EXPECT_EQ(lab_reply.error().Text(), "recovery_unknown");
    } else if (c.lab_reply.is_null()) {
      ASSERT_TRUE(lab_reply);
      EXPECT_EQ(json::parse(*lab_reply)["state"], "running");
    } else {
      ASSERT_TRUE(lab_reply);
      EXPECT_EQ(json::parse(*lab_reply), c.lab_reply);
    }
    control.Close();
  }
}

TEST(NetworkControlTest, AReconcileThatNamesItsBlockerRepliesItsReport) {
  // The second row has both a blocker and an error, and its document is still the reply. The last
  // has an error alone, which becomes the failure.
  struct Case {
    ReconcileOutcome outcome;
    bool replied;
  } cases[] = {
      {{R"({"state":"clear"})", "", OkStatus()}, true},
      {{R"({"state":"blocked","blocker":"journal_clear_failed"})", "journal_clear_failed",
        Error("recovery_checkpoint_stale")},
       true},
      {{"", "", Error("recovery_record_invalid")}, false},
  };
  for (const Case& c : cases) {
    NetworkControl control({.reconcile = [&](const Context&) { return c.outcome; }});
    Result<std::string> reply = control.Call(Context::Background(), "network_recovery_reconcile");
    ASSERT_EQ(static_cast<bool>(reply), c.replied);
    if (c.replied) {
      EXPECT_EQ(*reply, c.outcome.document);
    } else {
      EXPECT_EQ(reply.error().Text(), "recovery_record_invalid");
    }
  }
}

TEST(NetworkControlTest, GuardedOperationsTakeTheLockAndAskTheCurrentGuard) {
  NetworkControl control({});
  int calls = 0;
  // The profile guard looks up the current guard at each call, so this one wrapper also meets the
  // guard set further down.
  auto op = control.GuardedProfileOperation(control.DefaultProfileGuard(),
                                            [&](const Context&, const Profile&) {
                                              ++calls;
                                              return OkStatus();
                                            });
  // With no guard set, nothing refuses.
  ASSERT_TRUE(op(Context::Background(), Profile{}));
  control.SetGuard([](const Context&) -> Result<std::string> { return std::string("blocked"); });
  Status refused = op(Context::Background(), Profile{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "blocked");
  // Still one: the second call was refused before it reached the operation.
  EXPECT_EQ(calls, 1);

  auto stop = control.StopOperation([&](const Context&, const std::string&) {
    // The lock is held for the stop: nothing else may change the network meanwhile.
    EXPECT_EQ(Reply(control, "network_recovery_inspect"), json({{"state", "busy"}}));
    return OkStatus();
  });
  // The guard set above refuses new work, yet the stop succeeds because it is not asked.
  ASSERT_TRUE(stop(Context::Background(), "tx-1"));
  auto connect = control.SessionOperation(
      [](const Context&, const Profile&) -> Result<std::string> { return std::string("s-1"); });
  Result<std::string> refused_connect = connect(Context::Background(), Profile{});
  ASSERT_FALSE(refused_connect);
  // Also shows that the stop gave the lock back: were it still held, the error would be
  // network_operation_busy.
  EXPECT_EQ(refused_connect.error().Text(), "blocked");
}

}  // namespace
}  // namespace vantora::host
