// The support report upload against a loopback HTTPS backend answering under both backend domains:
// the exact file bytes and headers, each kind of answer, the other domain after a failed first,
// and a missing file.
#include "ui/support/support_report_service.h"

#include <gtest/gtest.h>

#include <QUrl>
#include <mutex>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "ui/testing/backend_test_support.h"

namespace vantora::ui::support {
namespace {

using namespace std::chrono_literals;
using vantora::testing::RecordedRequest;
using vantora::testing::Reply;

class SupportReportServiceTest : public testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    Answer(Reply::Text(201, R"({"ok":true,"id":42})", "application/json"));
    // A zip's bytes as a file holds them: NUL, CR LF and bytes that are not UTF-8 among them.
    zip_ = std::string("PK\x03\x04\x14\x00\x00\x00", 8) + "\r\n\xff\xfe" + std::string(70000, 'z') +
           std::string("\x00\x80PK\x05\x06", 6);
    path_ = dir_.path() / "Vantora-report-20261215-193000.zip";
    fs::TestTempDir::Write(path_, zip_);
  }
  void Answer(Reply reply) { server_->Handle("POST", kSupportReportEndpointPath, reply); }

  SupportReportResult Upload(const std::optional<QString>& sub_id = std::nullopt,
                             const QString& platform = QStringLiteral("windows"),
                             std::optional<QString> path = std::nullopt) {
    // The product's own limits, except where a test waits for them to run out.
    BackendHttpOptions options{.trusted_ca_pem = ca_pem_, .connect_port = server_->port(),
                               .connect_timeout = wait_, .head_timeout = wait_,
                               .body_timeout = wait_};
    // The transport, which notes each domain the service sends to as it is asked.
    BackendReplyPost post = [this, inner = BackendReplyPostWith(options)](
                                const Context& ctx, const std::string& url,
                                const BackendHeaders& headers, const std::string& body) {
      {
        std::lock_guard lock(tried_mu_);
        tried_.push_back(QUrl(QString::fromStdString(url)).host().toStdString());
      }
      return inner(ctx, url, headers, body);
    };
    SupportReportService service({.client_version = QStringLiteral("0.11.2"), .post = post});
    return testing::Await<SupportReportResult>([&](auto done) {
      service.uploadReportArchive(path.value_or(QString::fromStdString(path_.string())), platform,
                                  sub_id, std::nullopt, done);
    });
  }
  std::vector<RecordedRequest> Sent() const { return server_->RequestsTo(kSupportReportEndpointPath); }
  // The domains sent to, in order.
  std::vector<std::string> Tried() const {
    std::lock_guard lock(tried_mu_);
    return tried_;
  }

  fs::TestTempDir dir_;
  std::chrono::milliseconds wait_ = 15s;
  std::string zip_;
  std::filesystem::path path_;
  mutable std::mutex tried_mu_;
  std::vector<std::string> tried_;
};

TEST_F(SupportReportServiceTest, TheFileGoesUnchangedWithTheHeadersAndItsNumberComesBack) {
  const SupportReportResult r = Upload(QStringLiteral("abcdef123"));
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.reportId, 42);
  EXPECT_FALSE(r.message);
  EXPECT_EQ(r.reportPath, QString::fromStdString(path_.string()));
  const std::vector<RecordedRequest> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].Header("Host"), DomainFallbackManager::primaryDomain().toStdString());
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/zip");
  EXPECT_EQ(sent[0].Header("X-Vantora-Client"), "windows/0.11.2");
  EXPECT_EQ(sent[0].Header("X-Platform"), "windows");
  EXPECT_EQ(sent[0].Header("X-Client-Version"), "0.11.2");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer abcdef123");
  EXPECT_TRUE(sent[0].body == zip_) << "the body is not the file's bytes";
  // No sub id, no bearer; the platform as given.
  Upload(QString(), QStringLiteral("android"));
  EXPECT_FALSE(Sent().at(1).Header("Authorization"));
  EXPECT_EQ(Sent().at(1).Header("X-Platform"), "android");
  EXPECT_EQ(Sent().at(1).Header("X-Vantora-Client"), "android/0.11.2");
}

TEST_F(SupportReportServiceTest, EachAnswerGivesItsResult) {
  struct Row {
    int status;
    const char* body;
    bool success;
    const char* message;  // null: none
    bool retry;
    bool rate_limited;
  };
  const char* const kNotSent = "Не удалось отправить отчёт. Попробуйте ещё раз";
  const std::vector<Row> rows = {
      {200, R"({"ok":true,"id":7})", true, nullptr, false, false},
      {201, R"({"ok":true,"id":"42"})", false, kNotSent, false, false},
      {201, R"({"ok":true,"id":4.5})", false, kNotSent, false, false},
      {201, R"({"ok":"true","id":42})", false, kNotSent, false, false},
      {201, R"([{"ok":true,"id":42}])", false, kNotSent, false, false},
      {200, "accepted", false, kNotSent, false, false},
      {429, "{}", false, "Отчёт уже отправлен недавно. Повторить можно через несколько минут",
       true, true},
      {413, "{}", false, kNotSent, false, false},
      {502, "{}", false, "Сервер поддержки временно недоступен. Попробуйте позже", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.body);
    Answer(Reply::Text(row.status, row.body, "application/json"));
    const SupportReportResult r = Upload();
    EXPECT_EQ(r.success, row.success);
    EXPECT_EQ(r.message, row.message ? std::optional(QString::fromUtf8(row.message)) : std::nullopt);
    EXPECT_EQ(r.retryAllowed, row.retry);
    EXPECT_EQ(r.rateLimited, row.rate_limited);
    EXPECT_EQ(r.reportPath, QString::fromStdString(path_.string()));
  }
  // An HTTP answer is final: every request went to the primary domain.
  for (const RecordedRequest& request : Sent()) {
    EXPECT_EQ(request.Header("Host"), DomainFallbackManager::primaryDomain().toStdString());
  }
}

TEST_F(SupportReportServiceTest, AMissingFileSendsNothing) {
  const QString missing = QString::fromStdString((dir_.path() / "gone.zip").string());
  const SupportReportResult r = Upload(std::nullopt, QStringLiteral("windows"), missing);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, QStringLiteral("Файл отчёта не найден"));
  EXPECT_FALSE(r.retryAllowed);
  EXPECT_EQ(r.reportPath, missing);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(SupportReportServiceTest, AnUnreachablePrimarySendsToTheSecondaryWhichStaysActive) {
  Resolve(DomainFallbackManager::primaryDomain(), "127.0.0.2");  // nothing listens there
  const SupportReportResult r = Upload();
  EXPECT_TRUE(r.success);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].Header("Host"), DomainFallbackManager::secondaryDomain().toStdString());
  EXPECT_TRUE(Sent()[0].body == zip_);
  EXPECT_EQ(DomainFallbackManager::activeDomain(), DomainFallbackManager::secondaryDomain());
}

TEST_F(SupportReportServiceTest, NoAnswerFromEitherDomainIsARetryLater) {
  // Both domains accept and never answer: each attempt runs out of time, whether its request
  // reached the server by then or not (on a loaded machine it may still be connecting), so which
  // domains were tried is told by the transport, not by the server.
  wait_ = 1s;
  Answer(Reply::Text(201, R"({"ok":true,"id":1})").WithDelay(1h));
  const SupportReportResult r = Upload();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, QStringLiteral("Сервер поддержки не ответил. Попробуйте ещё раз"));
  EXPECT_TRUE(r.retryAllowed);
  EXPECT_EQ(Tried(), (std::vector<std::string>{
                         DomainFallbackManager::primaryDomain().toStdString(),
                         DomainFallbackManager::secondaryDomain().toStdString()}));
  EXPECT_LE(Sent().size(), 2u);
  EXPECT_EQ(DomainFallbackManager::activeDomain(), DomainFallbackManager::secondaryDomain());
  // Nothing listens on either: no connection, refused long before the product's budgets end.
  wait_ = 15s;
  Resolve(DomainFallbackManager::primaryDomain(), "127.0.0.2");
  Resolve(DomainFallbackManager::secondaryDomain(), "127.0.0.2");
  EXPECT_EQ(Upload().message, QStringLiteral("Нет связи с сервером поддержки. Проверьте интернет"));
}

}  // namespace
}  // namespace vantora::ui::support
