/*
 * Drives the client against a scripted host and checks what was sent, what came back and what the
 * diagnostics sink was told. CoreFixture supplies the scripted replies and the list of child
 * calls; Client joins a real transport, the client under test and a recording sink, and turns the
 * callback interface into blocking calls. The epoch tests run through that whole chain, while the
 * classification and translation tests call static functions directly. Each scenario builds its
 * own fixture and client, so cached epochs and recorded calls do not carry over.
 */
#include "ui/vuruipc/vuru_vpn_service_ipc.h"

#include <gtest/gtest.h>

#include "ui/testing/vuru_test_support.h"

namespace vantora::ui::vuru {
namespace {

using nlohmann::json;
using testing::CoreFixture;
using testing::Q;

// Keeps what it is given in arrival order, so tests can index by position. The runtime report and
// failure explanation keep their base behaviour, which means ConnectErrorMessage gets no
// explanation from this sink.
class RecordingDiagnostics : public ConnectionDiagnosticsSink {
 public:
  void BeginConnectAttempt() override { ++attempts; }
  void RecordExchange(const Exchange& exchange) override { exchanges.push_back(exchange); }
  void ObserveHostStatus(const QJsonObject& status, const QString& session_id) override {
    statuses.push_back(status);
    session_ids.push_back(session_id);
  }
  int attempts = 0;
  std::vector<Exchange> exchanges;
  std::vector<QJsonObject> statuses;
  std::vector<QString> session_ids;
};

// `ipc` holds pointers to `sink` and `transport`, so it is declared after them: members are built
// in declaration order and destroyed in reverse, and the client goes first.
struct Client {
  explicit Client(const CoreFixture& core) : transport(core.Options()), ipc(&transport, &sink) {}

  // Waits for the callback and returns its result. `mismatches`, when given, counts how often
  // on_epoch_mismatch ran, which is how often a retry began.
  VuruReplyResult Retry(const QString& method, int* mismatches = nullptr,
                        std::optional<std::chrono::milliseconds> budget = std::nullopt) {
    std::optional<VuruReplyResult> result;
    ipc.RequestWithEpochRetry(
        method, budget, std::nullopt,
        [mismatches] {
          if (mismatches) ++*mismatches;
        },
        [&](VuruReplyResult r) { result = std::move(r); });
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return result.has_value(); }, 60000));
    // If the wait runs out, the test gets a failure with its own code instead of reading an empty
    // optional.
    return result.value_or(std::unexpected(VuruVpnException{"test_wait_expired", {}, {}}));
  }

  // The same blocking form for EnsureHostEpoch. It is needed even for a known epoch, since that
  // answer is also delivered through the event loop.
  EpochResult Epoch(bool force) {
    std::optional<EpochResult> result;
    ipc.EnsureHostEpoch(force, [&](EpochResult r) { result = std::move(r); });
    EXPECT_TRUE(ui::testing::WaitUntil([&] { return result.has_value(); }, 60000));
    return result.value_or(std::unexpected(VuruVpnException{"test_wait_expired", {}, {}}));
  }

  RecordingDiagnostics sink;
  NativeVuruVpnTransport transport;
  VuruVpnServiceIpc ipc;
};

// method and epoch of every child, in order.
std::vector<std::pair<std::string, std::string>> Sequence(const CoreFixture& core) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& call : core.Calls()) {
    // The method is read from the third argument and the epoch from the environment; host_identity
    // is sent without an epoch and is expected to show an empty one.
    out.emplace_back(call["argv"][2], call["env"]["VANTORA_HOST_EPOCH"]);
  }
  return out;
}

using Seq = std::vector<std::pair<std::string, std::string>>;

TEST(EpochRetryTest, UpperCaseMismatchGetsExactlyOneRetryWithAFreshEpoch) {
  CoreFixture core;
  // The host gives e1, rejects the status request with an upper-case code, then gives e2. This
  // covers both the lower-casing of the code and the forced refresh.
  core.Script(
      {{"host_identity", json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}},
                                      {{"stdout", R"({"ok":true,"hostEpoch":"e2"})"}}})},
       {"vuru_vpn_status",
        json::array({{{"stdout", R"({"ok":false,"errorCode":"HOST_EPOCH_MISMATCH"})"}, {"exit", 1}},
                     {{"stdout", R"({"ok":true,"diagnostic":{"state":"idle"}})"}}})}});
  Client client(core);
  int mismatches = 0;
  auto result = client.Retry("vuru_vpn_status", &mismatches);
  ASSERT_TRUE(result) << result.error().error.toStdString();
  EXPECT_TRUE(result->value("ok").toBool());
  EXPECT_EQ(mismatches, 1);
  // Four children: identity, status with e1, identity again, status with e2. Reusing e1 for the
  // repeat, or skipping the second identity, would break this list.
  EXPECT_EQ(Sequence(core), (Seq{{"host_identity", ""},
                                 {"vuru_vpn_status", "e1"},
                                 {"host_identity", ""},
                                 {"vuru_vpn_status", "e2"}}));
  EXPECT_EQ(client.ipc.hostEpoch(), "e2");

  // The epoch is known now: the next request asks no identity.
  ASSERT_TRUE(client.Retry("vuru_vpn_status"));
  EXPECT_EQ(Sequence(core).back(), (std::pair<std::string, std::string>{"vuru_vpn_status", "e2"}));
  // Four calls from the first request and one from the second; a sixth would mean that the cached
  // epoch was not used.
  EXPECT_EQ(core.Calls().size(), 5u);
}

TEST(EpochRetryTest, SecondMismatchReachesTheCaller) {
  CoreFixture core;
  // One scripted reply per method is expected to serve both rounds, so the repeat meets the same
  // mismatch. The code sits inside `diagnostic`, which exercises the nested lookup.
  core.Script({{"host_identity", json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}})},
               {"vuru_vpn_status",
                json::array({{{"stdout",
                               R"({"ok":false,"diagnostic":{"errorCode":"host_epoch_mismatch"}})"},
                              {"exit", 1}}})}});
  Client client(core);
  auto result = client.Retry("vuru_vpn_status");
  // The second mismatch arrives as an ordinary reply with ok false, not as a transport error.
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->value("ok").toBool());
  // Two identity and two status calls. Six would mean that the retry had itself been retried.
  EXPECT_EQ(Sequence(core).size(), 4u);
}

TEST(EpochRetryTest, RestartFailuresRetryAndTimeoutsDoNot) {
  {
    CoreFixture core;  // a child that prints nothing: the host went away briefly
    core.Script({{"host_identity", json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}})},
                 {"vuru_vpn_status",
                  json::array({{{"stdout", ""}, {"exit", 1}}, {{"stdout", R"({"ok":true})"}}})}});
    Client client(core);
    EXPECT_TRUE(client.Retry("vuru_vpn_status"));
    // The empty answer is classed as a restart, so identity and status are each sent twice and the
    // second status succeeds.
    EXPECT_EQ(Sequence(core).size(), 4u);
  }
  {
    CoreFixture core;
    core.Script({{"host_identity", json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}})},
                 {"vuru_vpn_status", json::array({{{"sleep_ms", 20000}}})}});
    Client client(core);
    // The child sleeps for 20000 ms against a budget of 300 ms, so the request is sure to run out
    // of time.
    auto result = client.Retry("vuru_vpn_status", nullptr, std::chrono::milliseconds(300));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, "timeout");
    // Counted by the client's own exchanges: on a loaded machine the budget can end the child
    // before it records its start.
    const auto& exchanges = client.sink.exchanges;
    // One identity and one status exchange. A retry would have added another identity request.
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].method, "host_identity");
    EXPECT_EQ(exchanges[1].method, "vuru_vpn_status");
    EXPECT_EQ(exchanges[1].code, "timeout");
  }
}

TEST(EpochRetryTest, HostIdentityOutcomes) {
  struct Case {
    const char* reply;
    const char* code;  // nullptr: the epoch comes back
    const char* message;
  };
  // The rows cover acceptance, with and without an explicit availability flag, then an empty
  // epoch, an unavailable mode, two codes that pass through, and one that is folded into
  // host_identity_unavailable. The ipc_timeout message is padded with spaces to show the trimming;
  // ipc_not_authorized has no message and falls to the last row of TranslateError.
  const Case cases[] = {
      {R"({"ok":true,"hostEpoch":"e9"})", nullptr, nullptr},
      {R"({"ok":true,"hostEpoch":"e9","diagnostic":{"vuruVPNAvailable":true}})", nullptr, nullptr},
      {R"({"ok":true,"hostEpoch":""})", "host_identity_unavailable",
       "Служба Vantora не готова к работе (ошибка идентификации)"},
      {R"({"ok":true,"hostEpoch":"e9","diagnostic":{"vuruVPNAvailable":false}})",
       "vuru_vpn_unavailable",
       "Установленная служба не поддерживает бета-режим подключения (Q-031)"},
      {R"({"ok":false,"errorCode":"ipc_timeout","errorMessage":" Служба Vantora не ответила вовремя. "})",
       "ipc_timeout", "Служба Vantora не ответила вовремя."},
      {R"({"ok":false,"errorCode":"ipc_not_authorized"})", "ipc_not_authorized",
       "Не удалось подключиться. Попробуйте ещё раз"},
      {R"({"ok":false,"errorCode":"host_stopping"})", "host_identity_unavailable",
       "Служба Vantora не готова к работе (ошибка идентификации)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    CoreFixture core;
    core.Script({{"host_identity", json::array({{{"stdout", c.reply}}})}});
    Client client(core);
    auto epoch = client.Epoch(false);
    if (c.code == nullptr) {
      ASSERT_TRUE(epoch);
      EXPECT_EQ(*epoch, "e9");
      continue;
    }
    ASSERT_FALSE(epoch);
    EXPECT_EQ(epoch.error().error, c.code);
    EXPECT_EQ(epoch.error().message, Q(c.message));
    // Holds even for the row where the host sent e9 but reported the mode as unavailable: a
    // refused host must not leave its epoch in the cache.
    EXPECT_EQ(client.ipc.hostEpoch(), std::nullopt);
  }
}

TEST(EpochRetryTest, ExchangesAreRecorded) {
  CoreFixture core;
  core.Script(
      {{"host_identity", json::array({{{"stdout", R"({"ok":true,"hostEpoch":"e1"})"}}})},
       {"connect_vuru_vpn",
        json::array(
            {{{"stdout",
               R"({"ok":false,"errorCode":"vuru_not_idle","diagnostic":{"state":"connecting"}})"},
              {"exit", 1}}})}});
  Client client(core);
  // Set before the request, because the session id is read when a reply is observed, not when the
  // request is sent.
  client.ipc.setSessionId("session-7");
  auto result = client.Retry("connect_vuru_vpn");
  ASSERT_TRUE(result);
  // The identity request that precedes the connect is not counted as an attempt.
  EXPECT_EQ(client.sink.attempts, 1);
  EXPECT_EQ(client.ipc.connectAttempts(), 1);
  // vuru_not_idle is not a mismatch, so nothing is repeated and the two exchanges are the identity
  // request and the connect.
  ASSERT_EQ(client.sink.exchanges.size(), 2u);
  EXPECT_EQ(client.sink.exchanges[0].method, "host_identity");
  EXPECT_EQ(client.sink.exchanges[0].result, "passed");
  EXPECT_EQ(client.sink.exchanges[1].method, "connect_vuru_vpn");
  EXPECT_EQ(client.sink.exchanges[1].result, "rejected");
  EXPECT_EQ(client.sink.exchanges[1].code, "vuru_not_idle");
  // The identity reply is observed too: it arrives while the attempt counter is still 0, the value
  // it was sent with. The connect's status is therefore at index 1.
  ASSERT_EQ(client.sink.statuses.size(), 2u);
  EXPECT_EQ(client.sink.statuses[1].value("state").toString(), "connecting");
  // The diagnostic had no code of its own; this one was copied in from the outer reply.
  EXPECT_EQ(client.sink.statuses[1].value("errorCode").toString(), "vuru_not_idle");
  EXPECT_EQ(client.sink.session_ids[1], "session-7");
}

TEST(EpochRetryTest, RestartFailureClassification) {
  auto failure = [](const char* code, const char* message = nullptr) {
    return VuruVpnException{code, message ? std::optional(QString(message)) : std::nullopt, {}};
  };
  EXPECT_TRUE(VuruVpnServiceIpc::IsEpochMismatchOrRestartException(failure("HOST_EPOCH_MISMATCH")));
  EXPECT_TRUE(VuruVpnServiceIpc::IsEpochMismatchOrRestartException(failure("service_unavailable")));
  EXPECT_TRUE(VuruVpnServiceIpc::IsEpochMismatchOrRestartException(failure("ipc_empty_response")));
  // The code alone would not count, as the last ipc_failure check below shows; the message
  // decides.
  EXPECT_TRUE(VuruVpnServiceIpc::IsEpochMismatchOrRestartException(
      failure("ipc_failure", "pipe said host_epoch_mismatch")));
  EXPECT_FALSE(VuruVpnServiceIpc::IsEpochMismatchOrRestartException(failure("timeout")));
  EXPECT_FALSE(VuruVpnServiceIpc::IsEpochMismatchOrRestartException(failure("ipc_failure")));

  // A successful reply is not a mismatch, whatever code it carries.
  QJsonObject ok_mismatch{{"ok", true}, {"errorCode", "host_epoch_mismatch"}};
  EXPECT_FALSE(VuruVpnServiceIpc::IsEpochMismatchResponse(ok_mismatch));
  // With no `errorCode`, the `error` member is read, and its mixed case does not matter.
  QJsonObject by_error{{"ok", false}, {"error", "Host_Epoch_Mismatch"}};
  EXPECT_TRUE(VuruVpnServiceIpc::IsEpochMismatchResponse(by_error));
  // Here the diagnostic is a string holding JSON, so it has to be decoded before the code can be
  // found.
  QJsonObject in_text_diagnostic{{"ok", false},
                                 {"diagnostic", R"({"error":"HOST_EPOCH_MISMATCH"})"}};
  EXPECT_TRUE(VuruVpnServiceIpc::IsEpochMismatchResponse(in_text_diagnostic));
}

TEST(TranslateErrorTest, RowsMatchInOrder) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Several rows stand for a choice between needles. "http 403 limit reached" must hit the device
  // limit before the plain 403; "limits" must not count as "limit";
  // vuru_health_stale_or_engine_exited lacks the full text vuru_engine_exited, so it reaches the
  // health row. Moving a row in TranslateError can change these results.
  const Case cases[] = {
      {"SERVICE_UNAVAILABLE", "Служба Vantora не отвечает. Попробуйте подключиться ещё раз"},
      {"LIMIT",
       "Подписка уже используется на всех разрешённых устройствах. Освободите одно или смените "
       "тариф в Telegram-боте Vantora"},
      {"limits", "Не удалось подключиться. Попробуйте ещё раз"},
      {"http 403 limit reached",
       "Подписка уже используется на всех разрешённых устройствах. Освободите одно или смените "
       "тариф в Telegram-боте Vantora"},
      {"HTTP 403", "Подписка сейчас недоступна. Проверьте её в Telegram-боте Vantora"},
      {"vuru_subscription_expired", "Подписка истекла — продлите в боте"},
      {"token revoked", "Подписка истекла — продлите в боте"},
      {"Не удалось обновить подписку: 0 серверов", "Не удалось обновить подписку"},
      {"vuru_health_stale_or_engine_exited", "Проверка связи не прошла. Попробуйте ещё раз"},
      {"ipc_timeout", "Vantora не ответил вовремя. Попробуйте ещё раз"},
      {"vuru_protection_release_unconfirmed",
       "Не удалось убедиться, что защита снята. Попробуйте ещё раз"},
      {"clock_skew",
       "Время на компьютере отличается от точного на 2 мин. Включите автоматическую установку "
       "времени: Параметры → Время и язык → Синхронизировать"},
      {"clock_skew:1h5m",
       "Время на компьютере отличается от точного на 65 мин. Включите автоматическую установку "
       "времени: Параметры → Время и язык → Синхронизировать"},
      // A subscription the host could not load is never called no link by its code alone.
      {"vuru_subscription_or_config_rejected",
       "Не удалось загрузить настройки подключения. Проверьте интернет и попробуйте ещё раз."},
      {"vuru_subscription_unavailable",
       "Не удалось загрузить настройки подключения. Проверьте интернет и попробуйте ещё раз."},
      {"something odd", "Не удалось подключиться. Попробуйте ещё раз"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(VuruVpnServiceIpc::TranslateError(Q(c.input)), Q(c.message));
  }
}

TEST(TranslateErrorTest, ClockSkewMinutes) {
  EXPECT_EQ(VuruVpnServiceIpc::ParseClockSkewMinutes("clock_skew:17m"), 17);
  // Spaces between number and unit are allowed, and "min" matches because only the "m" after the
  // digits is required: 60 * 1 + 5 = 65.
  EXPECT_EQ(VuruVpnServiceIpc::ParseClockSkewMinutes("skew 1 h 5 min"), 65);
  EXPECT_EQ(VuruVpnServiceIpc::ParseClockSkewMinutes("2H"), 120);
  EXPECT_EQ(VuruVpnServiceIpc::ParseClockSkewMinutes("clock_skew_42"), 42);
  // No number at all. TranslateError then puts 2 in its message, as the bare clock_skew row above
  // expects.
  EXPECT_EQ(VuruVpnServiceIpc::ParseClockSkewMinutes("clock_skew"), std::nullopt);
  // Eleven digits without a unit take the bare-number path, where the conversion to int fails.
  EXPECT_EQ(VuruVpnServiceIpc::ParseClockSkewMinutes("clock_skew:99999999999"), std::nullopt);
}

}  // namespace
}  // namespace vantora::ui::vuru
