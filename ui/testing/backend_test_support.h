// Test support for the backend clients: a loopback HTTPS backend answering under both backend
// domains (names resolved through the emulated name lookup of a private machine root, a CA made
// for the test trusted by the client alone), settings held in memory, and the crash report
// service's options that reach that backend.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/profile/subscription/hwid.h"
#include "testing/httpserver/http_server.h"
#include "testing/identity/identity_test_support.h"
#include "ui/settings/settings_service.h"
#include "ui/settings/test_support.h"
#include "ui/support/crash_report_service.h"
#include "ui/support/domain_fallback.h"
#include "ui/testing/qt_wait.h"

namespace vantora::ui::support::testing {


// Loaded settings from `json` (the defaults allow crash reports on the "vuru" channel).
inline std::unique_ptr<settings::SettingsService> LoadedSettings(std::string json = "{}") {
  auto service = std::make_unique<settings::SettingsService>(
      std::make_unique<settings::testing::MemoryStorage>(std::move(json)));
  service->Load();
  return service;
}

// Runs `start` with a callback and waits for that callback's answer (a default `Answer` when none
// came). Every transfer ends within its own budgets, so the answer comes: the limit only ends a
// test that would hang, and is wide enough that a heavily loaded machine never runs it out.
template <typename Answer = bool, typename Start>
Answer Await(const Start& start) {
  std::optional<Answer> answer;
  start([&](Answer value) { answer = std::move(value); });
  EXPECT_TRUE(ui::testing::WaitUntil([&] { return answer.has_value(); }, 180000));
  return answer.value_or(Answer{});
}

class BackendFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DomainFallbackManager::resetForTesting();
    Result<vantora::testing::HttpsTestServer> https = vantora::testing::HttpsTestServer::Start(
        {DomainFallbackManager::primaryDomain().toStdString(),
         DomainFallbackManager::secondaryDomain().toStdString()});
    ASSERT_TRUE(https) << https.error().Text();
    ca_pem_ = https->ca.CertificatePem();
    server_ = std::move(https->server);
    server_->Handle("POST", kCrashEndpointPath, vantora::testing::Reply::Text(201, "{}"));
    Resolve(DomainFallbackManager::primaryDomain(), "127.0.0.1");
    Resolve(DomainFallbackManager::secondaryDomain(), "127.0.0.1");
  }
  // No body any test sent holds the machine's device id.
  void TearDown() override {
    Result<std::string> device = profile::subscription::defaultDeviceHWID();
    ASSERT_TRUE(device);
    ExpectNoneOf({*device});
    DomainFallbackManager::resetForTesting();
  }

  // `domain` answers `address`; an address nothing listens on makes the domain unreachable.
  void Resolve(const QString& domain, const char* address) {
    ASSERT_TRUE(platform::namelookup::SetEmulatedAnswer(domain.toStdString(),
                                                      {*netaddr::Address::Parse(address)}));
  }

  // The crash report service's transport to this backend.
  CrashReportService::Post BackendPost() const {
    BackendHttpOptions options{.trusted_ca_pem = ca_pem_, .connect_port = server_->port()};
    return [options](const Context& ctx, const std::string& url, const BackendHeaders& headers,
                     const std::string& body) {
      return PostToBackend(ctx, url, headers, body, options);
    };
  }

  std::vector<vantora::testing::RecordedRequest> Crashes() const { return server_->Requests(); }

  // No body the backend received holds any of `secrets`.
  void ExpectNoneOf(const std::vector<std::string>& secrets) const {
    for (const auto& request : server_->Requests()) {
      for (const std::string& secret : secrets) {
        if (secret.empty()) continue;
        EXPECT_EQ(request.body.find(secret), std::string::npos) << secret << " in " << request.body;
      }
    }
  }

  platform::testing::ScopedMachineRoot machine_;
  std::string ca_pem_;
  std::unique_ptr<vantora::testing::HttpServer> server_;
};

}  // namespace vantora::ui::support::testing
