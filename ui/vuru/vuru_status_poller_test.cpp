/*
 * Drives the poller on a manual clock with hooks that record calls and hold each status request
 * until the test answers it. A test usually applies a connected reply to arm the timer, advances
 * the clock until a request arrives, answers it, and then checks the status, the published
 * sequence, the reports and the armed timers. Because answers are given by hand, a test can change
 * the epoch, the install flag or the operation flags between a request and its reply.
 */
#include "ui/vuru/vuru_status_poller.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <deque>

#include "ui/testing/qt_wait.h"

namespace vantora::ui::vuru {
namespace {

using Status = VuruConnectionStatus;
using namespace std::chrono_literals;

// Text that does not parse as an object yields an empty object.
QJsonObject Json(const char* text) { return QJsonDocument::fromJson(QByteArray(text)).object(); }

// A poller on a manual clock whose status requests wait for the test to answer them.
struct Harness {
  // The hooks capture `this`, so a Harness has to stay where it was built.
  Harness() {
    VuruStatusPoller::Hooks hooks;
    hooks.request_status = [this](std::function<void()> on_restart, VuruReplyCallback done) {
      // Marks are kept after their request is answered, so back() belongs to the newest request.
      restart_marks.push_back(std::move(on_restart));
      pending.push_back(std::move(done));
    };
    hooks.host_epoch = [this] { return epoch; };
    hooks.resume_connect = [this](std::function<void()> after) {
      ++resumes;
      resume_done = std::move(after);
    };
    // The prefixes show which function produced a message: "ipc_timeout" passed through translate
    // comes out as "t:ipc_timeout".
    hooks.messages = {
        .connect_error = [](const QString& code,
                            const std::optional<QString>&) { return QStringLiteral("c:") + code; },
        .translate = [](const QString& text) { return QStringLiteral("t:") + text; },
    };
    hooks.report_crash = [this](const CrashReport& report) { reports.push_back(report); };
    hooks.update_install_active = [this] { return installing; };
    poller = std::make_unique<VuruStatusPoller>(std::move(hooks), &clock);
    // Records each publication, repeated states included, so tests can count updates and not just
    // see the last one.
    QObject::connect(poller.get(), &VuruStatusPoller::statusChanged,
                     [this](const VuruVpnStatus& status) { published.push_back(status.status); });
  }

  // Moves the clock on and waits until the fired timer's request arrives.
  void FireAndExpectRequest(std::chrono::milliseconds step) {
    // Taken before the clock moves, so that a request arriving at once is counted as new.
    const size_t before = requests();
    clock.Advance(step);
    // The clock may fire its timer on another thread, so the request can arrive after Advance has
    // returned.
    ASSERT_TRUE(ui::testing::WaitUntil([&] { return requests() > before; }));
  }
  void Answer(const char* reply) {
    ASSERT_FALSE(pending.empty());
    VuruReplyCallback done = std::move(pending.front());
    // Removed before the callback runs, because the callback may lead to a new request being
    // queued.
    pending.pop_front();
    ++answered;
    done(Json(reply));
  }
  // Counts every request ever sent: answering one moves it from pending to answered and leaves the
  // sum unchanged.
  size_t requests() const { return answered + pending.size(); }

  ManualClock clock;
  std::deque<VuruReplyCallback> pending;
  std::vector<std::function<void()>> restart_marks;
  std::optional<QString> epoch = QStringLiteral("e1");
  int resumes = 0;
  std::function<void()> resume_done;
  size_t answered = 0;
  std::vector<CrashReport> reports;
  std::vector<Status> published;
  bool installing = false;
  // Declared last and so destroyed first, while the clock and the recorders its hooks refer to
  // still exist.
  std::unique_ptr<VuruStatusPoller> poller;
};

constexpr char kConnected[] =
    R"({"ok":true,"diagnostic":{"state":"connected","healthy":true,"sessionId":"s1"}})";

TEST(StatusPollerTest, PollsEverySecondWhileActiveAndEveryThreeWhenFailed) {
  Harness h;
  h.poller->ApplyStatusResponse(Json(kConnected));
  EXPECT_EQ(h.poller->status().status, Status::kConnected);
  EXPECT_EQ(h.poller->sessionId(), QStringLiteral("s1"));
  EXPECT_EQ(h.clock.PendingTimers(), 1u);

  // One millisecond short of the one-second interval nothing is sent; the single millisecond after
  // it completes the interval.
  h.clock.Advance(999ms);
  EXPECT_EQ(h.clock.PendingTimers(), 1u);
  EXPECT_EQ(h.requests(), 0u);
  h.FireAndExpectRequest(1ms);
  h.Answer(R"({"ok":false,"error":"ipc_timeout"})");
  // The connected reply did not claim protection, so one failed poll is enough to turn the status
  // into an error.
  EXPECT_EQ(h.poller->status().status, Status::kError);
  EXPECT_EQ(h.poller->status().errorMessage, QStringLiteral("t:ipc_timeout"));
  EXPECT_EQ(h.poller->currentPollInterval(), 3s);

  // The same check for the three-second interval. The one request counted is the one already
  // answered.
  h.clock.Advance(2999ms);
  EXPECT_EQ(h.clock.PendingTimers(), 1u);  // not yet due, so no tick is queued either
  EXPECT_EQ(h.requests(), 1u);
  h.FireAndExpectRequest(1ms);
  h.Answer(kConnected);
  EXPECT_EQ(h.poller->status().status, Status::kConnected);
  EXPECT_EQ(h.poller->currentPollInterval(), 1s);
  h.FireAndExpectRequest(1s);
}

TEST(StatusPollerTest, IdleHostStopsPolling) {
  Harness h;
  h.poller->ApplyStatusResponse(Json(kConnected));
  // A wanted connection would make the end of the tick arm the timer again even though the host is
  // idle.
  h.poller->setWantConnection(false);
  h.FireAndExpectRequest(1s);
  h.Answer(R"({"ok":true,"diagnostic":{"state":"idle","strictMode":true}})");
  EXPECT_EQ(h.poller->status().status, Status::kDisconnected);
  EXPECT_TRUE(h.poller->status().strictMode);
  EXPECT_EQ(h.poller->sessionId(), std::nullopt);
  EXPECT_FALSE(h.poller->pollArmed());
  // Checked on the clock as well, so no timer is left behind that the poller has lost track of.
  EXPECT_EQ(h.clock.PendingTimers(), 0u);
}

TEST(StatusPollerTest, TwoIdenticalFailuresFileOneCrashReport) {
  Harness h;
  h.poller->ApplyStatusResponse(Json(kConnected));
  for (int i = 0; i < 2; ++i) {
    // Read anew in each round: one second after the connected status, three seconds after the
    // first failure.
    h.FireAndExpectRequest(h.poller->currentPollInterval());
    h.Answer(R"({"ok":false,"error":"ipc_transport_failed"})");
  }
  // Both failures are published, yet the second equals the status before it and files no report.
  EXPECT_EQ(h.published, (std::vector<Status>{Status::kConnected, Status::kError, Status::kError}));
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].code.toStdString(), kReportConnectionError);
  EXPECT_EQ(h.reports[0].errorMessage, QStringLiteral("t:ipc_transport_failed"));
}

TEST(StatusPollerTest, CompetingFilterTurnsTheStatusIntoAConflictError) {
  Harness h;
  // The host claims active protection and sends its own message "x"; the noted conflict has to
  // override both.
  h.poller->ApplyStatusResponse(
      Json(R"({"ok":true,"diagnostic":{"state":"recovery_required","protectionActive":true,)"
           R"("errorCode":"vuru_protection_competing_filter","errorMessage":"x"}})"));
  EXPECT_EQ(h.poller->status().status, Status::kError);
  EXPECT_FALSE(h.poller->status().protectionActive);
  EXPECT_EQ(h.poller->status().errorMessage->toStdString(), kMsgHappConflict);
  ASSERT_TRUE(h.poller->status().wfpConflict);
  ASSERT_EQ(h.reports.size(), 1u);
  EXPECT_EQ(h.reports[0].code.toStdString(), kReportWfpConflict);
  // The report carries the same conflict text that the published status holds.
  EXPECT_EQ(h.reports[0].stackTrace, h.poller->status().wfpConflict->reportDetails());

  // A connected status forgets the conflict.
  h.poller->ApplyStatusResponse(Json(kConnected));
  EXPECT_FALSE(h.poller->status().wfpConflict);
}

TEST(StatusPollerTest, DuringAnUpdateInstallAFailedPollChangesNothingButPollsOn) {
  Harness h;
  h.poller->ApplyStatusResponse(Json(kConnected));
  h.installing = true;
  h.FireAndExpectRequest(1s);
  h.Answer(R"({"ok":false,"error":"ipc_transport_failed"})");
  // An ordinary failure would have made this kError, as the first poll test shows.
  EXPECT_EQ(h.poller->status().status, Status::kConnected);
  EXPECT_TRUE(h.reports.empty());
  EXPECT_TRUE(h.poller->pollArmed());
  // One second is enough because the status, and with it the interval, stayed that of a connected
  // client.
  h.FireAndExpectRequest(1s);
}

TEST(StatusPollerTest, NoTickWhileAnOperationRunsAndNoneOverlaps) {
  Harness h;
  h.poller->ApplyStatusResponse(Json(kConnected));
  h.poller->setOperationsInProgress(true, false);
  h.poller->PollTick();
  EXPECT_EQ(h.requests(), 0u);
  h.poller->setOperationsInProgress(false, false);
  // The first tick stays unanswered, so the second finds it in flight and is skipped.
  h.poller->PollTick();
  h.poller->PollTick();
  EXPECT_EQ(h.requests(), 1u);
}

// A poll that meets a restarted host (the request was repeated, or the epoch moved on) connects
// again by itself only when the user still wants the connection and the host lost the session.
TEST(StatusPollerTest, ARestartedHostThatLostAWantedSessionIsConnectedAgain) {
  // Each row starts connected with session "s1" under epoch "e1", then varies one poll. The first
  // row keeps "e1" to show that the repeated request alone proves a restart; the second moves the
  // epoch without a repeat.
  struct Case {
    const char* name;
    bool repeated;          // the request met the restart and was repeated
    const char* new_epoch;  // the epoch known once the reply came
    bool wanted;
    const char* reply;
    bool resumes;
  } cases[] = {
      {"repeated, host idle", true, "e1", true, R"({"ok":true,"diagnostic":{"state":"idle"}})",
       true},
      {"epoch moved, other session", false, "e2", true,
       R"({"ok":true,"diagnostic":{"state":"connected","healthy":true,"sessionId":"s9"}})", true},
      {"epoch moved, same session", false, "e2", true, kConnected, false},
      {"same epoch, host idle", false, "e1", true, R"({"ok":true,"diagnostic":{"state":"idle"}})",
       false},
      {"restart, connection not wanted", true, "e2", false,
       R"({"ok":true,"diagnostic":{"state":"idle"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.poller->ApplyStatusResponse(Json(kConnected));
    h.poller->setWantConnection(c.wanted);
    if (!c.wanted) h.poller->setSessionId(std::nullopt);
    h.FireAndExpectRequest(1s);
    // Must run before the answer, since the poller reads the restart flag when the reply arrives.
    if (c.repeated) h.restart_marks.back()();
    // Changed after the request was sent, so the poller has noted "e1" and compares it with this
    // value.
    h.epoch = QString::fromLatin1(c.new_epoch);
    const size_t published = h.published.size();
    h.Answer(c.reply);
    EXPECT_EQ(h.resumes, c.resumes ? 1 : 0);
    if (!c.resumes) {
      EXPECT_EQ(h.published.size(), published + 1);  // the reply was applied
      continue;
    }
    // The reply is not shown: the connect that follows publishes its own statuses.
    EXPECT_EQ(h.published.size(), published);
    EXPECT_EQ(h.poller->sessionId(), std::nullopt);
    // The tick lasts until the connect has ended; no other tick starts meanwhile.
    h.poller->PollTick();
    EXPECT_EQ(h.requests(), 1u);
    // Ends the tick, after which the next call sends the second request.
    h.resume_done();
    h.poller->PollTick();
    EXPECT_EQ(h.requests(), 2u);
  }
}

TEST(StatusPollerTest, ATimerOfADestroyedPollerDoesNothing) {
  Harness h;
  h.poller->ApplyStatusResponse(Json(kConnected));
  h.poller.reset();
  // The destructor has to take its timer off the clock, not just ignore it when it fires.
  EXPECT_EQ(h.clock.PendingTimers(), 0u);
  h.clock.Advance(5s);
  // Delivers anything queued for the UI thread, so a late tick would show up in the count.
  QCoreApplication::processEvents();
  EXPECT_EQ(h.requests(), 0u);
}

}  // namespace
}  // namespace vantora::ui::vuru
