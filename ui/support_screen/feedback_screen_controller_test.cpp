// The feedback screen's controller over the real feedback and support report clients, against a
// loopback HTTPS backend under both backend domains; the forms the backend receives are read by
// Python's email package.
#include "ui/support_screen/feedback_screen_controller.h"

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/systools/systools.h"
#include "testing/multipart/form_parts.h"
#include "testing/support/scoped_env.h"
#include "ui/support/support_report_service.h"
#include "ui/testing/backend_test_support.h"

namespace vantora::ui::support_screen {
namespace {

using namespace std::chrono_literals;
using support::FeedbackService;
using support::SupportReportService;
using vantora::testing::RecordedRequest;
using vantora::testing::Reply;

// One emission of the controller's notice signal, copied so that a test can look at it later.
struct Notice {
  QString key;
  QString text;
  int ms = 0;
};

// Runs a controller over real service clients whose requests end at the fixture's local server.
// Make() builds and opens a controller, the test calls an action, and AwaitNotice() runs until its
// answer is shown. The link, the logs and the clock are fixed, so file names and masked text can
// be compared exactly.
class FeedbackScreenControllerTest : public support::testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    // Both endpoints accept by default; a test that needs a refusal registers another reply for
    // the same path.
    server_->Handle("POST", support::kFeedbackEndpointPath, Reply::Text(201, "{}"));
    server_->Handle("POST", support::kSupportReportEndpointPath,
                    Reply::Text(201, R"({"ok":true,"id":42})"));
    // The clients trust the fixture's certificate authority and connect to its port, so the usual
    // request code runs without leaving the machine.
    const support::BackendHttpOptions options{.trusted_ca_pem = ca_pem_,
                                              .connect_port = server_->port()};
    feedback_ = std::make_unique<FeedbackService>(FeedbackService::Options{
        .client_version = QStringLiteral("0.11.2"),
        .clock = &clock_,
        .post = support::BackendPostWith(options)});
    reports_ = std::make_unique<SupportReportService>(SupportReportService::Options{
        .client_version = QStringLiteral("0.11.2"),
        .post = support::BackendReplyPostWith(options)});
  }

  // A controller over the test's backend; `bundle` stands for the session client's support
  // bundle (none: no session client).
  void Make(std::optional<std::function<std::expected<QString, QString>()>> bundle = std::nullopt,
            std::function<void(QObject*, std::function<void(std::optional<QString>)>)> picker = {}) {
    // link_ and logs_ are read through lambdas at the time of the call, not copied here. Unless a
    // test gives a picker, the dialog answers at once as cancelled.
    FeedbackScreenController::Options options{
        .embedded = true,
        .subscriptionUrl = [this] { return link_; },
        .feedback = feedback_.get(),
        .reports = reports_.get(),
        .pickScreenshot = picker ? picker : [](QObject*, auto done) { done(std::nullopt); },
        .localLogs = [this] { return logs_; },
        .clock = &clock_,
    };
    if (bundle) {
      // The bundle is answered inside the call itself, so a failing bundle produces its notice
      // before sendQuickDiagnostics() returns.
      options.saveSupportReport = [bundle = *bundle](auto done) { done(bundle()); };
    }
    // Emptied so that each Make() counts notices from zero. Requests recorded by the server are
    // not reset, so their indexes go on across controllers within a test.
    notices_.clear();
    controller_ = std::make_unique<FeedbackScreenController>(std::move(options));
    QObject::connect(controller_.get(), &FeedbackScreenController::notice,
                     [this](const QString& key, const QString& text, int ms) {
                       notices_.push_back({key, text, ms});
                     });
    // The spy belongs to the controller just made, so its count starts again from zero with each
    // Make().
    closes_ = std::make_unique<QSignalSpy>(controller_.get(),
                                           &FeedbackScreenController::closeRequested);
    // Without this, shown_ stays false and the answers to sends would be dropped without a notice.
    controller_->open();
  }
  // Waits until the running operation ended (its notice shown).
  const Notice& AwaitNotice() {
    // Counts from this moment, so it suits only answers that arrive through the event loop. A
    // notice emitted before the call is not seen as new, which is why tests of immediate failures
    // read notices_ directly.
    const size_t seen = notices_.size();
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return notices_.size() > seen; }));
    // Static, so the returned reference stays valid when the wait ran out with no notice at all.
    // Otherwise the reference points into notices_ and lasts only until that list changes.
    static const Notice none;
    return notices_.empty() ? none : notices_.back();
  }
  vantora::testing::ParsedForm Form(size_t i) const {
    // The index is the order of arrival at the feedback endpoint; at() throws if that request was
    // never received.
    const RecordedRequest r = server_->RequestsTo(support::kFeedbackEndpointPath).at(i);
    return vantora::testing::ParseFormData(r.Header("Content-Type").value_or(""), r.body);
  }

  // A fixed time makes the diagnostics file's name predictable, and makes two runs in one test
  // choose the same name.
  ManualClock clock_{WallTime(std::chrono::milliseconds(1765800000123))};
  // The services are declared before controller_, so they are destroyed after it; the controller
  // keeps plain pointers to them.
  std::unique_ptr<FeedbackService> feedback_;
  std::unique_ptr<SupportReportService> reports_;
  std::unique_ptr<FeedbackScreenController> controller_;
  std::vector<Notice> notices_;
  std::unique_ptr<QSignalSpy> closes_;
  std::optional<QString> link_ = QStringLiteral("https://sub.vantora.app/sub/abcdef123456");
  // Contains the whole link and the bare id, so that the masking of each can be told apart.
  QString logs_ = QStringLiteral("fetched https://sub.vantora.app/sub/abcdef123456 ok\nid abcdef123456");
  fs::TestTempDir dir_;
};

TEST_F(FeedbackScreenControllerTest, ABlankDescriptionAsksForOneAndSendsNothing) {
  Make();
  // Whitespace alone is trimmed to nothing, so the refusal comes before the form turns busy or a
  // request is made.
  controller_->submit(QStringLiteral("  \n\t "));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].text, QStringLiteral("Пожалуйста, опишите возникшую проблему"));
  EXPECT_EQ(notices_[0].ms, 2000);
  EXPECT_FALSE(controller_->sending());
  EXPECT_TRUE(server_->RequestsTo(support::kFeedbackEndpointPath).empty());
}

TEST_F(FeedbackScreenControllerTest, ASentReportCarriesTheMaskedLogAndClosesTheScreen) {
  Make();
  // One character over what arrives: 4001 go in and 4000 are expected in the form. The controller
  // only trims whitespace, so the cut is made further on.
  controller_->submit(QString(4001, QLatin1Char('d')));
  // The answer needs the event loop, which has not run yet, so the form must still be busy here.
  EXPECT_TRUE(controller_->sending());
  const Notice& done = AwaitNotice();
  EXPECT_EQ(done.key, QStringLiteral("feedback-success-snackbar"));
  EXPECT_EQ(done.text, QStringLiteral("Отчёт успешно отправлен. Спасибо!"));
  EXPECT_EQ(done.ms, 3000);
  EXPECT_FALSE(controller_->sending());
  EXPECT_EQ(closes_->count(), 1);

  const RecordedRequest sent = server_->RequestsTo(support::kFeedbackEndpointPath).at(0);
  // The token is the id taken from the end of link_.
  EXPECT_EQ(sent.Header("Authorization"), "Bearer abcdef123456");
  const vantora::testing::ParsedForm form = Form(0);
  ASSERT_TRUE(form.ok) << form.error;
  // Text, platform, client version and log; no screenshot was chosen, so it has no part.
  ASSERT_EQ(form.parts.size(), 4u);
  EXPECT_EQ(form.Part("text")->content, std::string(4000, 'd'));
  EXPECT_EQ(form.Part("platform")->content, "windows");
  EXPECT_EQ(form.Part("client_version")->content, "0.11.2");
  const vantora::testing::FormPart* log = form.Part("log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->filename, "client.log");
  EXPECT_EQ(log->contentType, "text/plain");
  // The link is replaced as a whole, not just the id inside it, and the separate id gets a mask of
  // its own.
  EXPECT_EQ(log->content, "fetched [MASKED-SUB-URL] ok\nid [MASKED-SUB]");

  // Without the log: no log part.
  Make();
  // Must follow Make(), because open() turns the log back on.
  controller_->setAttachLog(false);
  controller_->submit(QStringLiteral("без журнала"));
  AwaitNotice();
  // Index 1, because the first controller's request is still recorded as 0.
  const vantora::testing::ParsedForm bare = Form(1);
  ASSERT_TRUE(bare.ok) << bare.error;
  EXPECT_EQ(bare.parts.size(), 3u);
  EXPECT_EQ(bare.Part("log"), nullptr);
}

TEST_F(FeedbackScreenControllerTest, RefusalsKeepTheScreenOpenWithTheirNotice) {
  struct Row {
    int status;
    const char* key;
    const char* text;
  };
  // 429 has its own key; the other two statuses share the error key and differ only in the message
  // that the service supplies.
  const std::vector<Row> rows = {
      {429, "feedback-rate-limit-snackbar", "Слишком часто, попробуйте позже"},
      {404, "feedback-error-snackbar", "Не удалось отправить, попробуйте позже"},
      {503, "feedback-error-snackbar", "Попробуйте позже"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    server_->Handle("POST", support::kFeedbackEndpointPath, Reply::Text(row.status, "{}"));
    Make();
    controller_->submit(QStringLiteral("что-то сломалось"));
    const Notice& shown = AwaitNotice();
    EXPECT_EQ(shown.key, QString::fromUtf8(row.key));
    EXPECT_EQ(shown.text, QString::fromUtf8(row.text));
    EXPECT_EQ(shown.ms, 3000);
    EXPECT_FALSE(controller_->sending());
    // A refusal must not ask to leave, or the user would lose the description just written.
    EXPECT_EQ(closes_->count(), 0);
  }
}

TEST_F(FeedbackScreenControllerTest, AScreenshotIsPickedUpToTwoMebibytesWithItsType) {
  // The picked file's name is what follows the last separator.
  const std::filesystem::path small = dir_.path() / "shot.PNG";
  // Exactly 2 * 1024 * 1024 = 2097152 bytes, the largest size accepted; the other file is one byte
  // over. The upper-case extension must also survive in the shown name.
  fs::TestTempDir::Write(small, std::string(2097152, 'p'));
  const std::filesystem::path big = dir_.path() / "big.png";
  fs::TestTempDir::Write(big, std::string(2097153, 'p'));
  std::optional<QString> next;
  // The picker reads next by reference at each call, so changing that variable changes what the
  // following pick chooses.
  Make(std::nullopt, [&](QObject*, auto done) { done(next); });

  next = QString::fromStdString(big.string());
  controller_->pickScreenshot();
  // No waiting is needed, since this picker answers inside the call. The size notice comes from
  // applyScreenshot(), so the capped read must have handed over more than the limit for this to
  // pass.
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].text, QStringLiteral("Размер скриншота не должен превышать 2 МБ"));
  EXPECT_EQ(notices_[0].ms, 3000);
  EXPECT_FALSE(controller_->hasScreenshot());

  next = QString::fromStdString(small.string());
  controller_->pickScreenshot();
  EXPECT_TRUE(controller_->hasScreenshot());
  EXPECT_EQ(controller_->screenshotName(), QStringLiteral("shot.PNG"));
  // 2097152 / 1024 = 2048, shown with one decimal.
  EXPECT_EQ(controller_->screenshotSize(), QStringLiteral("2048.0 КБ"));
  // A cancelled dialog changes nothing.
  next.reset();
  controller_->pickScreenshot();
  EXPECT_EQ(controller_->screenshotName(), QStringLiteral("shot.PNG"));
  controller_->removeScreenshot();
  EXPECT_FALSE(controller_->hasScreenshot());

  // An empty file is shown as attached, and left out of the form.
  controller_->applyScreenshot(QStringLiteral("empty.png"), QByteArray());
  // An empty file still fills the optional, so the form shows an attachment of size zero.
  EXPECT_EQ(controller_->screenshotSize(), QStringLiteral("0.0 КБ"));
  controller_->submit(QStringLiteral("пустой скриншот"));
  AwaitNotice();
  EXPECT_EQ(Form(0).Part("screenshot"), nullptr);

  struct TypeRow {
    const char* name;
    const char* type;
  };
  // Upper-case names check the case folding; "a.bmp" and "noext" check the fallback to image/png.
  for (const TypeRow& row : {TypeRow{"a.JPG", "image/jpeg"}, TypeRow{"a.jpeg", "image/jpeg"},
                             TypeRow{"a.gif", "image/gif"}, TypeRow{"A.WEBP", "image/webp"},
                             TypeRow{"a.bmp", "image/png"}, TypeRow{"noext", "image/png"}}) {
    EXPECT_EQ(FeedbackScreenController::contentTypeForName(QString::fromUtf8(row.name)),
              QString::fromUtf8(row.type))
        << row.name;
  }
}

// The system's dialog: Windows PowerShell from the system folder (here the machine's stand-in,
// which answers the user's choice from its dialogs table); the file's name after the last
// backslash.
TEST_F(FeedbackScreenControllerTest, TheSystemDialogsChoiceBecomesTheScreenshot) {
  ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  const std::filesystem::path shot = dir_.path() / "shot.jpg";
  fs::TestTempDir::Write(shot, "\xff\xd8jpeg");
  // Leaves the services at their defaults; this test only picks files and sends nothing.
  FeedbackScreenController controller({.pickScreenshot = SystemScreenshotPicker()});
  controller.open();
  auto pick = [&] {
    // The spy is made after open() has emitted its own change, so the signal it waits for comes
    // from the screenshot being applied.
    QSignalSpy changed(&controller, &FeedbackScreenController::changed);
    controller.pickScreenshot();
    return ui::testing::WaitUntil([&] { return changed.count() > 0; }, 20000);
  };
  // Cancelled: nothing changes (the dialog's end is seen once its worker is gone).
  controller.pickScreenshot();
  // A cancel emits no signal to wait for, so the test waits until the controller has no child
  // objects left, and only then is the missing screenshot meaningful.
  ASSERT_TRUE(ui::testing::WaitUntil([&] { return controller.findChildren<QObject*>().isEmpty(); }));
  EXPECT_FALSE(controller.hasScreenshot());
  // A Windows path: the tool's answer names the file through backslashes, which this machine's
  // files do not have; the file itself is at the path the dialog gave.
  ASSERT_TRUE(platform::WriteTable(platform::MachinePath("dialogs.json"),
                                   {{"open_file", shot.string()}}));
  ASSERT_TRUE(pick());
  EXPECT_TRUE(controller.hasScreenshot());
  EXPECT_EQ(controller.screenshotName(), QStringLiteral("shot.jpg"));
}

TEST_F(FeedbackScreenControllerTest, AHostileFileNameNeverReachesAHeader) {
  Make();
  // The quote could end the quoted file name and the line break could start a header of its own,
  // if the name were copied as it is.
  controller_->applyScreenshot(QStringLiteral("a\"\r\nX-Evil: 1.png"), QByteArray("\x89PNG", 4));
  controller_->submit(QStringLiteral("имя файла"));
  AwaitNotice();
  const vantora::testing::ParsedForm form = Form(0);
  ASSERT_TRUE(form.ok) << form.error;
  // The four usual parts and the screenshot; a name that broke the form's structure would change
  // this count or the parse.
  ASSERT_EQ(form.parts.size(), 5u);
  for (const vantora::testing::FormPart& part : form.parts) {
    // Allows just the two expected headers, so a line smuggled in through the file name would show
    // up as a third.
    for (const auto& [name, value] : part.headers) {
      EXPECT_TRUE(name == "Content-Disposition" || name == "Content-Type") << name;
    }
  }
  const vantora::testing::FormPart* shot = form.Part("screenshot");
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->content, std::string("\x89PNG", 4));
  EXPECT_EQ(shot->contentType, "image/png");
  EXPECT_EQ(shot->filename->find('\n'), std::string::npos);
}

TEST_F(FeedbackScreenControllerTest, QuickDiagnosticsUploadTheHostsBundleUnchanged) {
  const std::filesystem::path zip = dir_.path() / "Vantora-report-20261215-193000.zip";
  // The explicit length of 6 keeps the two zero bytes, where a plain literal would stop at the
  // first. With the final 0xff they show that the archive is not treated as text on its way.
  const std::string bytes = std::string("PK\x03\x04\0\0", 6) + "bundle\xff";
  fs::TestTempDir::Write(zip, bytes);
  Make([&]() -> std::expected<QString, QString> { return QString::fromStdString(zip.string()); });
  controller_->sendQuickDiagnostics();
  const Notice& done = AwaitNotice();
  EXPECT_EQ(done.key, QStringLiteral("feedback-success-snackbar"));
  EXPECT_EQ(done.text, QStringLiteral("Отчёт №42 отправлен — мы посмотрим"));
  EXPECT_EQ(closes_->count(), 1);
  const RecordedRequest sent = server_->RequestsTo(support::kSupportReportEndpointPath).at(0);
  // Compares the whole body, so any wrapping of the archive in a form would fail here.
  EXPECT_TRUE(sent.body == bytes);
  EXPECT_EQ(sent.Header("Content-Type"), "application/zip");
  EXPECT_EQ(sent.Header("X-Platform"), "windows");
  EXPECT_EQ(sent.Header("Authorization"), "Bearer abcdef123456");

  // A report number that is not an integer is a failed upload; the screen stays.
  server_->Handle("POST", support::kSupportReportEndpointPath,
                  Reply::Text(201, R"({"ok":true,"id":"42"})"));
  // The bundle itself succeeds again; only the server's reply differs, with the number given as a
  // string.
  Make([&]() -> std::expected<QString, QString> { return QString::fromStdString(zip.string()); });
  controller_->sendQuickDiagnostics();
  const Notice& failed = AwaitNotice();
  EXPECT_EQ(failed.key, QStringLiteral("feedback-error-snackbar"));
  EXPECT_EQ(failed.text, QStringLiteral("Не удалось отправить отчёт. Попробуйте ещё раз"));
  EXPECT_EQ(failed.ms, 5000);
  EXPECT_EQ(closes_->count(), 0);

  // The bundle request failing: try later, and the busy flag is cleared.
  Make([]() -> std::expected<QString, QString> {
    return std::unexpected(QStringLiteral("Служба Vantora не отвечает"));
  });
  controller_->sendQuickDiagnostics();
  // Checked directly, not with AwaitNotice(), because the failing bundle has already produced its
  // notice inside the call.
  ASSERT_FALSE(notices_.empty());
  EXPECT_EQ(notices_.back().key, QStringLiteral("feedback-fatal-error-snackbar"));
  EXPECT_EQ(notices_.back().text, QStringLiteral("Попробуйте позже"));
  EXPECT_FALSE(controller_->sending());
}

TEST_F(FeedbackScreenControllerTest, QuickDiagnosticsWithoutASessionSendTheMaskedLogFromTheUsersFolder) {
  // Points the per-user folder into the test's directory; it must be in place before the send,
  // which looks the folder up during the call.
  vantora::testing::ScopedEnv local("LOCALAPPDATA", (dir_.path() / "local").string());
  // Only the base folder is made here, so the "Vantora" folder below it has to come from the code
  // under test.
  std::filesystem::create_directories(dir_.path() / "local");
  Make();
  controller_->sendQuickDiagnostics();
  EXPECT_EQ(AwaitNotice().key, QStringLiteral("feedback-success-snackbar"));
  const std::filesystem::path file =
      dir_.path() / "local" / "Vantora" / "vantora-diag-1765800000123.txt";
  ASSERT_TRUE(std::filesystem::exists(file));
  // The read bit for other accounts must be clear, since the file holds log text.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
  const std::string sent = server_->RequestsTo(support::kSupportReportEndpointPath).at(0).body;
  // What was uploaded is the same masked text that was saved, byte for byte.
  EXPECT_EQ(sent, fs::TestTempDir::Read(file));
  EXPECT_EQ(sent.find("abcdef123456"), std::string::npos) << sent;
  EXPECT_NE(sent.find("id [MASKED-SUB]"), std::string::npos) << sent;
  // A file planted under the next name is never written through.
  fs::TestTempDir::Write(file, "planted");
  Make();
  // The clock has not moved, so the name is the same as before and the planted file is in the way.
  // The failure comes before any upload, so the notice is there at once.
  controller_->sendQuickDiagnostics();
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].key, QStringLiteral("feedback-fatal-error-snackbar"));
  EXPECT_FALSE(controller_->sending());
  EXPECT_EQ(fs::TestTempDir::Read(file), "planted");
  // Still the one request from the first run: the refused file led to no upload.
  EXPECT_EQ(server_->RequestsTo(support::kSupportReportEndpointPath).size(), 1u);
}

TEST_F(FeedbackScreenControllerTest, AnAnswerAfterTheScreenClosedChangesNothing) {
  Make();
  controller_->submit(QStringLiteral("закрою экран"));
  // Called before the event loop can deliver the answer, so the request is still running when the
  // showing ends.
  controller_->dismiss();
  // Makes sure the request really reached the server; otherwise the silence checked below would
  // prove nothing.
  ASSERT_TRUE(server_->WaitForRequests(1));
  // The answer arrives and is dropped: a second showing is a fresh, idle form.
  controller_->open();
  EXPECT_FALSE(controller_->sending());
  // Waits until the service has no child objects left, so the absence of a notice is checked after
  // the request has ended, not before its answer.
  EXPECT_TRUE(ui::testing::WaitUntil([&] {
    return feedback_->findChildren<QObject*>().isEmpty();
  }));
  EXPECT_TRUE(notices_.empty());
  // The server accepted the report, which would normally close the screen; the stale answer must
  // not close the second showing.
  EXPECT_EQ(closes_->count(), 0);
}

}  // namespace
}  // namespace vantora::ui::support_screen
