// The feedback service against a loopback HTTPS backend answering under both backend domains, the
// names resolved through the emulated name lookup; and its log gathering and cleaning.
#include "ui/support/feedback_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/support/scoped_env.h"
#include "ui/testing/backend_test_support.h"

namespace vantora::ui::support {
namespace {

using namespace std::chrono_literals;

// One part of a multipart/form-data body: its header lines and its content.
struct Part {
  // The header lines stay joined by their CRLFs, without the blank line that ends them, so a test
  // can compare a part's whole header block as one string.
  std::string headers;
  std::string content;
};

// The parts of `body` for `boundary`; empty when the body does not end with the closing boundary.
std::vector<Part> Parts(const std::string& body, const std::string& boundary) {
  // A boundary line is the boundary value with two more dashes in front; the closing one has two
  // dashes after it as well.
  const std::string dashes = "--" + boundary;
  std::vector<Part> parts;
  if (!body.ends_with(dashes + "--\r\n")) return parts;
  size_t at = 0;
  // A further part follows while the boundary is directly followed by CRLF. At the closing
  // boundary "--" comes instead, which ends the loop.
  while (body.compare(at, dashes.size() + 2, dashes + "\r\n") == 0) {
    const size_t head = at + dashes.size() + 2;
    const size_t blank = body.find("\r\n\r\n", head);
    // The CRLF before the next boundary belongs to the boundary, so the search includes it and the
    // content ends before it. When `blank` is npos the sum wraps, but the check below then returns
    // before either offset is used.
    const size_t next = body.find("\r\n" + dashes, blank + 4);
    if (blank == std::string::npos || next == std::string::npos) return {};
    parts.push_back({body.substr(head, blank - head), body.substr(blank + 4, next - blank - 4)});
    // Steps over that CRLF so that `at` is again on the dashes, where the loop's comparison
    // expects it.
    at = next + 2;
  }
  return parts;
}

// Gives each test a service whose clock stands still and whose requests go to the fixture's own
// server. Tests set name resolution or answers first, then call Send, then read what arrived
// through Sent and SentParts.
class FeedbackServiceTest : public testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    // The default is 201 rather than 200, so the tests that don't set a status also show that
    // another 2xx code counts as success.
    Answer(201);
  }
  void Answer(int status) {
    server_->Handle("POST", kFeedbackEndpointPath,
                    vantora::testing::Reply::Text(status, "{}"));
  }
  // Replaces any earlier service, so a reference from a former call is dead after the next one.
  // The options carry the fixture's CA and the server's port, without which the HTTPS requests
  // would not be accepted or would go to the wrong port.
  FeedbackService& Service() {
    BackendHttpOptions options{.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
    service_ = std::make_unique<FeedbackService>(FeedbackService::Options{
        .client_version = QStringLiteral("0.11.2"),
        .clock = &clock_,
        .post = BackendPostWith(options)});
    return *service_;
  }
  FeedbackResult Send(const std::optional<QString>& log,
                      const std::optional<FeedbackAttachment>& attachment,
                      const std::optional<QString>& sub_id, const QString& description) {
    // Builds the default service only when the test has not put its own in `service_`; the test of
    // the release's version depends on this.
    if (!service_) Service();
    return testing::Await<FeedbackResult>(
        [&](auto done) { service_->sendFeedback(log, attachment, sub_id, description, done); });
  }
  std::vector<vantora::testing::RecordedRequest> Sent() const {
    return server_->RequestsTo(kFeedbackEndpointPath);
  }
  // Splits the body of the i-th recorded request, counted from 0 over the whole test. The boundary
  // is the fixed prefix followed by the clock's milliseconds, so this literal must change together
  // with `clock_`. A missing request makes at() throw, which fails the test.
  std::vector<Part> SentParts(size_t i = 0) const {
    return Parts(Sent().at(i).body, "----VantoraFeedbackBoundary1765800000123");
  }

  // A fixed time makes the boundary predictable; with the system clock the tests could not know
  // it.
  ManualClock clock_{WallTime(std::chrono::milliseconds(1765800000123))};
  std::unique_ptr<FeedbackService> service_;
};

TEST_F(FeedbackServiceTest, TheFormCarriesTheFieldsInOrderWithTheClientsHeaders) {
  // The blanks around the description are there to be trimmed: the first part below holds the text
  // without them.
  const FeedbackResult r = Send(std::nullopt, std::nullopt, QStringLiteral("abcdef123"),
                                QStringLiteral("  Не подключается  "));
  EXPECT_EQ(r.status, FeedbackStatus::kSuccess);
  EXPECT_EQ(r.message, QStringLiteral("Отзыв успешно отправлен"));
  EXPECT_EQ(r.statusCode, 201);
  const std::vector<vantora::testing::RecordedRequest> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const vantora::testing::RecordedRequest& request = sent[0];
  EXPECT_EQ(request.Header("Content-Type"),
            "multipart/form-data; boundary=----VantoraFeedbackBoundary1765800000123");
  EXPECT_EQ(request.Header("X-Vantora-Client"), "windows/0.11.2");
  EXPECT_EQ(request.Header("Authorization"), "Bearer abcdef123");
  // The length counts the encoded bytes, not the characters: each Cyrillic letter of the
  // description takes two bytes in UTF-8.
  EXPECT_EQ(request.Header("Content-Length"), std::to_string(request.body.size()));
  const std::vector<Part> parts = SentParts();
  // Without a log and a screenshot the form is just its three text fields: the description, the
  // platform and the client version.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].headers, "Content-Disposition: form-data; name=\"text\"");
  EXPECT_EQ(parts[0].content, "Не подключается");
  EXPECT_EQ(parts[1].content, "windows");
  EXPECT_EQ(parts[2].headers, "Content-Disposition: form-data; name=\"client_version\"");
  EXPECT_EQ(parts[2].content, "0.11.2");
}

TEST_F(FeedbackServiceTest, EachStatusGivesItsResult) {
  struct Row {
    int status;
    FeedbackStatus want;
    const char* message;
  };
  // 413 and 503 share the status kError and differ in the message alone: a report that is too
  // large is not worth a later try, while a server error is.
  const std::vector<Row> rows = {
      {200, FeedbackStatus::kSuccess, "Отзыв успешно отправлен"},
      {429, FeedbackStatus::kRateLimited, "Слишком часто, попробуйте позже"},
      {404, FeedbackStatus::kEndpointNotFound, "Не удалось отправить, попробуйте позже"},
      {413, FeedbackStatus::kError, "Не удалось отправить"},
      {503, FeedbackStatus::kError, "Попробуйте позже"},
  };
  for (const Row& row : rows) {
    Answer(row.status);
    const FeedbackResult r = Send(std::nullopt, std::nullopt, std::nullopt, QStringLiteral("x"));
    EXPECT_EQ(r.status, row.want) << row.status;
    EXPECT_EQ(r.message, QString::fromUtf8(row.message)) << row.status;
    EXPECT_EQ(r.statusCode, row.status);
  }
  // An HTTP answer is final: no request went to the other domain, and no bearer without a sub id.
  for (const auto& request : Sent()) {
    EXPECT_EQ(request.Header("Host"), DomainFallbackManager::primaryDomain().toStdString());
    EXPECT_FALSE(request.Header("Authorization"));
  }
}

TEST_F(FeedbackServiceTest, ABlankDescriptionSendsNothing) {
  // A log and a sub id are given here to show that they don't make up for a missing description.
  // The refusal comes before any request, hence no status code.
  const FeedbackResult r =
      Send(QStringLiteral("log"), std::nullopt, QStringLiteral("id"), QStringLiteral("  \n "));
  EXPECT_EQ(r.status, FeedbackStatus::kError);
  EXPECT_EQ(r.message, QStringLiteral("Пожалуйста, укажите описание проблемы"));
  EXPECT_FALSE(r.statusCode);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(FeedbackServiceTest, TheDescriptionIsCutToItsFirst4000CodeUnitsAndNeverInsideAPair) {
  // One unit over the limit: 4001 letters go in and 4000 arrive.
  Send(std::nullopt, std::nullopt, std::nullopt, QString(4001, QLatin1Char('a')));
  EXPECT_EQ(SentParts(0).at(0).content, std::string(4000, 'a'));
  // A surrogate pair across the cut is left out whole.
  Send(std::nullopt, std::nullopt, std::nullopt,
       QString(3999, QLatin1Char('b')) + QString::fromUtf8("😀") + QStringLiteral("tail"));
  // The emoji takes the 4000th and 4001st units. A plain cut at 4000 would keep its first half, a
  // lone surrogate with no valid UTF-8 form, so the text ends one unit earlier, at 3999.
  EXPECT_EQ(SentParts(1).at(0).content, std::string(3999, 'b'));
}

TEST_F(FeedbackServiceTest, TheLogPartIsTheLastMebibyteFromACharacterOn) {
  Send(QStringLiteral(" \n\t "), std::nullopt, std::nullopt, QStringLiteral("blank log"));
  EXPECT_EQ(SentParts(0).size(), 3u);  // no log part
  // 3 MiB of two-byte characters plus one odd byte at the front: the last MiB starts inside a
  // character, which is left out.
  const QString log = QStringLiteral("x") + QString(3 * 512 * 1024, QChar(0x044F));
  Send(log, std::nullopt, std::nullopt, QStringLiteral("big log"));
  const std::vector<Part> parts = SentParts(1);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[3].headers,
            "Content-Disposition: form-data; name=\"log\"; filename=\"client.log\"\r\n"
            "Content-Type: text/plain");
  // The log is 1 + 1572864 * 2 = 3145729 bytes, so its last 1048576 begin at offset 2097153.
  // Characters start at the odd offsets after the "x", so exactly 524288 whole ones arrive.
  EXPECT_EQ(parts[3].content.size(), 1048576u);
  EXPECT_EQ(QString::fromStdString(parts[3].content), QString(512 * 1024, QChar(0x044F)));
}

TEST_F(FeedbackServiceTest, AScreenshotOfOneByteToTwoMebibytesIsSentWithItsNameMadeSafe) {
  struct Row {
    qsizetype size;
    bool sent;
  };
  // Nothing, the largest size that is sent, and one byte more. A screenshot outside the range is
  // left out without failing the report, which still arrives with its three text fields.
  for (const Row& row : {Row{0, false}, Row{2097152, true}, Row{2097153, false}}) {
    Send(std::nullopt,
         FeedbackAttachment{QStringLiteral("shot.png"), QByteArray(row.size, 'p'),
                            QStringLiteral("image/png")},
         std::nullopt, QStringLiteral("shot"));
    // Requests add up over the loop, so the newest one is the last.
    EXPECT_EQ(SentParts(Sent().size() - 1).size(), row.sent ? 4u : 3u) << row.size;
  }
  // A file name of the user's cannot end the quoted string or the header line.
  Send(std::nullopt,
       FeedbackAttachment{QStringLiteral("a\"b\r\nX-Evil: 1.png"), QByteArray("png"),
                          QStringLiteral("image/png\r\nX-Evil: 2")},
       std::nullopt, QStringLiteral("odd name"));
  const std::vector<Part> parts = SentParts(Sent().size() - 1);
  ASSERT_EQ(parts.size(), 4u);
  // The two values are treated differently: in the file name the quote becomes %22 and CR LF
  // becomes %0D%0A, while the content type simply loses its CR and LF. In both cases the would-be
  // extra header stays on its line.
  EXPECT_EQ(parts[3].headers,
            "Content-Disposition: form-data; name=\"screenshot\"; "
            "filename=\"a%22b%0D%0AX-Evil: 1.png\"\r\n"
            "Content-Type: image/pngX-Evil: 2");
  EXPECT_EQ(parts[3].content, "png");
}

TEST_F(FeedbackServiceTest, AnUnreachablePrimarySendsOnceToTheSecondaryWhichStaysActive) {
  Resolve(DomainFallbackManager::primaryDomain(), "127.0.0.2");  // nothing listens there
  const FeedbackResult r = Send(std::nullopt, std::nullopt, std::nullopt, QStringLiteral("x"));
  EXPECT_EQ(r.status, FeedbackStatus::kSuccess);
  // The failed connection never became a request, so the one recorded here is the second try.
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].Header("Host"), DomainFallbackManager::secondaryDomain().toStdString());
  // The active domain is read through a static call, not from the service, so the switch is not
  // tied to this one report.
  EXPECT_EQ(DomainFallbackManager::activeDomain(), DomainFallbackManager::secondaryDomain());
}

TEST_F(FeedbackServiceTest, BothDomainsUnreachableIsALaterTryWithoutAStatus) {
  Resolve(DomainFallbackManager::primaryDomain(), "127.0.0.2");
  Resolve(DomainFallbackManager::secondaryDomain(), "127.0.0.2");
  const FeedbackResult r = Send(std::nullopt, std::nullopt, std::nullopt, QStringLiteral("x"));
  EXPECT_EQ(r.status, FeedbackStatus::kError);
  // The user sees the same message as for a 503; the missing status code is what tells the two
  // apart.
  EXPECT_EQ(r.message, QStringLiteral("Попробуйте позже"));
  EXPECT_FALSE(r.statusCode);
  EXPECT_TRUE(Sent().empty());
}

TEST(FeedbackLogsTest, CleaningMasksTheLinkBeforeTheIdAndKeepsTheLastLines) {
  const QString url = QStringLiteral("https://sub.vantora.app/sub/abcdef123");
  // The order matters because the link contains the id. With the id masked first, the link would
  // no longer match `subUrl` and its host would stay readable. The blanks around the id are
  // trimmed before the search.
  EXPECT_EQ(FeedbackService::sanitizeAndTruncateLogs(QStringLiteral("got ") + url + " and abcdef123",
                                                     QStringLiteral(" abcdef123 "), url),
            QStringLiteral("got [MASKED-SUB-URL] and [MASKED-SUB]"));
  EXPECT_EQ(FeedbackService::sanitizeAndTruncateLogs(QStringLiteral(" \n "), std::nullopt), "");
  QStringList lines;
  for (int i = 0; i < 501; ++i) lines << QStringLiteral("line %1").arg(i);
  const QString kept =
      FeedbackService::sanitizeAndTruncateLogs(lines.join(QLatin1Char('\n')), std::nullopt);
  EXPECT_EQ(kept.count(QLatin1Char('\n')), 499);
  EXPECT_TRUE(kept.startsWith(QStringLiteral("line 1\n")));
  // One line over a mebibyte stays whole; two such lines leave the second.
  const QString big(1100 * 1024, QLatin1Char('z'));
  // 1100 * 1024 = 1126400 characters is over the limit, but halving by lines stops at one line.
  // With a second line, the front half that goes is the big line.
  EXPECT_EQ(FeedbackService::sanitizeAndTruncateLogs(big, std::nullopt).size(), big.size());
  EXPECT_EQ(FeedbackService::sanitizeAndTruncateLogs(big + QStringLiteral("\nlast"), std::nullopt),
            QStringLiteral("last"));
}

// Without a version of its own the form carries the release's version, in its field and in the
// client header.
TEST_F(FeedbackServiceTest, TheFormCarriesTheReleasesVersion) {
  BackendHttpOptions options{.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
  // Sets no client_version, unlike Service(), and is in place before Send, which then leaves it
  // alone.
  service_ = std::make_unique<FeedbackService>(
      FeedbackService::Options{.clock = &clock_, .post = BackendPostWith(options)});
  ASSERT_EQ(Send(std::nullopt, std::nullopt, std::nullopt, QStringLiteral("версия")).status,
            FeedbackStatus::kSuccess);
  const std::vector<Part> parts = SentParts();
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(parts[2].content, VANTORA_APP_VERSION);
  EXPECT_EQ(Sent()[0].Header("X-Vantora-Client"), std::string("windows/") + VANTORA_APP_VERSION);
}

// The service's log has no bound while its host runs: of a 17 MiB log the report carries the
// newest lines, cleaned and cut as always.
TEST_F(FeedbackServiceTest, TheNewestLinesOfA17MiBServiceLogReachTheReport) {
  fs::TestTempDir data;
  // The collector finds the machine's data folder through this variable, so it must be set before
  // collectLocalLogs runs.
  vantora::testing::ScopedEnv program_data("ProgramData", data.path().string());
  std::filesystem::create_directories(data.path() / "Vantora");
  std::string log;
  log.reserve(17u << 20);
  // After the loop this is the number of lines written, so the newest line is number `line - 1`.
  int line = 0;
  while (log.size() < (17u << 20)) log += "host line " + std::to_string(line++) + " ok\n";
  fs::TestTempDir::Write(data.path() / "Vantora" / "service-host.log", log);

  const QString collected = FeedbackService::collectLocalLogs(QStringLiteral("windows"));
  const QString cleaned = FeedbackService::sanitizeAndTruncateLogs(collected, std::nullopt);
  ASSERT_EQ(Send(cleaned, std::nullopt, std::nullopt, QStringLiteral("нет сети")).status,
            FeedbackStatus::kSuccess);
  const std::vector<Part> parts = SentParts();
  ASSERT_EQ(parts.size(), 4u);
  const std::string& sent = parts[3].content;
  // The file ends with a line break, but the sent text ends with the last line's "ok".
  EXPECT_TRUE(sent.ends_with("host line " + std::to_string(line - 1) + " ok")) << sent.substr(sent.size() - 100);
  // Numbers `line - 500` to `line - 1` are exactly 500 lines, so the first of them must be present
  // and the one before it absent. The final line break does not use up one of the 500.
  EXPECT_NE(sent.find("host line " + std::to_string(line - 500) + " ok"), std::string::npos);
  EXPECT_EQ(sent.find("host line " + std::to_string(line - 501) + " ok\n"), std::string::npos);
  EXPECT_EQ(sent.find("host line 0 ok"), std::string::npos);
}

TEST(FeedbackLogsTest, TheLocalLogsAreTheServiceHostsAndTheEnginesUnderTheirHeadings) {
  fs::TestTempDir data;
  const char* before = std::getenv("ProgramData");
  // Copied before the variable changes, since setenv may invalidate the pointer that getenv
  // returned. Later `before` serves only as the sign that the variable was set at all.
  const std::string saved = before == nullptr ? "" : before;
  ::setenv("ProgramData", data.path().c_str(), 1);
  // With no files there are no headings either, so a report does not get an empty log frame.
  EXPECT_EQ(FeedbackService::collectLocalLogs(QStringLiteral("windows")), QString());
  std::filesystem::create_directories(data.path() / "Vantora" / "engine-work");
  // This text ends with a line break and the engine's does not. The sources are joined with one
  // more, which is why a blank line stands before the second heading in the expected text.
  fs::TestTempDir::Write(data.path() / "Vantora" / "service-host.log", "host line\n");
  fs::TestTempDir::Write(data.path() / "Vantora" / "engine-work" / "vuru-error.log", "engine line");
  EXPECT_EQ(FeedbackService::collectLocalLogs(QStringLiteral("windows"),
                                              [] { return QStringLiteral("service says"); }),
            QStringLiteral("service says\n=== SERVICE-HOST LOG ===\nhost line\n\n"
                           "=== ENGINE ERROR LOG ===\nengine line"));
  // Another platform reads no files of this machine.
  EXPECT_EQ(FeedbackService::collectLocalLogs(QStringLiteral("android")), QString());
  // An unset variable is not the same as an empty one, so it is removed again rather than set to
  // "". The EXPECT checks above don't leave the test on failure, so this is still reached.
  if (before == nullptr) {
    ::unsetenv("ProgramData");
  } else {
    ::setenv("ProgramData", saved.c_str(), 1);
  }
}

}  // namespace
}  // namespace vantora::ui::support
