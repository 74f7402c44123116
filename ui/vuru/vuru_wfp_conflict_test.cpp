#include "ui/vuru/vuru_wfp_conflict.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <nlohmann/json.hpp>

namespace vantora::ui::vuru {
namespace {

using nlohmann::json;

constexpr char kGuid[] = "0b4a8e7c-1d2e-4f30-9a8b-7c6d5e4f3a21";
constexpr char kOtherWords[] = " мешает подключению. Vantora может закрыть её и подключиться";

json Entry(const json& fields) {
  json entry = {{"name", "n"}, {"providerName", "p"}, {"providerKey", ""}, {"sublayerKey", ""},
                {"weight", 1}, {"service", "s"},      {"processId", 1}};
  entry.update(fields);
  return entry;
}

json Conflict(json sublayers, const json& extra = json::object()) {
  json doc = {{"kind", kWfpConflictKind}, {"ownWeight", 65513}, {"higherSublayers", sublayers}};
  doc.update(extra);
  return doc;
}

TEST(WfpConflictParseTest, OnlyConflictMapsAreRead) {
  for (const json& value : {json(nullptr), json("wfp_priority_conflict"), json::array(),
                            json{{"kind", "other"}}, json{{"ownWeight", 1}}}) {
    SCOPED_TRACE(value.dump());
    EXPECT_FALSE(VuruWfpConflict::parse(value));
  }
  EXPECT_FALSE(VuruWfpConflict::parse(QJsonValue(QStringLiteral("x"))));
}

TEST(WfpConflictParseTest, CleansEveryMemberInTheHostsOrder) {
  const json host = {
      {"truncated", true},
      {"conflictingSublayerKey", std::string("{") + kGuid + "}"},
      {"ownWeight", -3},
      {"kind", kWfpConflictKind},
      {"userMessage", 7},
      {"conflictingApp", "Happ"},
      {"extra", "dropped"},
      {"higherSublayers", json::array({"not a map",
                                       {{"name", "Corp VPN\r\nFilter"},
                                        {"providerName", 12},
                                        {"providerKey", "1234"},
                                        {"sublayerKey", std::string("{") + kGuid},
                                        {"weight", -1},
                                        {"service", "svc"},
                                        {"processId", 4.5}}})},
  };
  auto conflict = VuruWfpConflict::parse(host);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->reportDetails().toStdString(),
            std::string(R"({"kind":"wfp_priority_conflict","ownWeight":0,)") +
                R"("conflictingSublayerKey":"{)" + kGuid + R"(}","higherSublayers":[)" +
                R"({"name":"Corp сетевой клиент  Filter","providerName":"","providerKey":"",)" +
                R"("sublayerKey":"{)" + kGuid + R"(","weight":0,"service":"svc","processId":0}],)" +
                R"("truncated":true,"conflictingApp":"Happ"})");
}

TEST(WfpConflictParseTest, KeysAreKeptOnlyAsGuids) {
  const std::string guid = kGuid;
  struct Case {
    std::string key;
    std::string kept;
  };
  const Case cases[] = {
      {guid, guid},
      {"{" + guid + "}", "{" + guid + "}"},
      {"{" + guid, "{" + guid},
      {guid + "}", guid + "}"},
      {"1234", ""},
      {"{" + guid + "}}", ""},
      {guid.substr(1), ""},
      {"g" + guid.substr(1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto conflict =
        VuruWfpConflict::parse(Conflict(json::array({Entry({{"providerKey", c.key}})})));
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->map()["higherSublayers"][0]["providerKey"], c.kept);
  }
}

TEST(WfpConflictParseTest, LongListsAndLabelsAreCut) {
  json list = json::array();
  for (int i = 0; i < 100; ++i) list.push_back(Entry({{"weight", i}}));
  auto conflict = VuruWfpConflict::parse(Conflict(list, {{"truncated", false}}));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->map()["higherSublayers"].size(), kMaxConflictSublayers);
  EXPECT_EQ(conflict->map()["higherSublayers"][63]["weight"], 63);
  EXPECT_FALSE(conflict->map().contains("truncated"));

  // 200 Cyrillic letters: the cut counts characters, not bytes.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "ж";
  EXPECT_EQ(CleanConflictLabel(long_name).size(), kMaxConflictLabelChars);
  EXPECT_EQ(CleanConflictLabel("my vPn and VPN").toStdString(),
            "my сетевой клиент and сетевой клиент");
}

TEST(WfpConflictParseTest, ReadsTheDiagnosticAsTheUiReceivesIt) {
  QJsonObject entry{{"name", "sing-tun"}, {"weight", 65535}, {"processId", 4321}};
  QJsonObject host{
      {"kind", kWfpConflictKind}, {"ownWeight", 65513}, {"higherSublayers", QJsonArray{entry}}};
  auto conflict = VuruWfpConflict::parse(QJsonValue(host));
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict->map()["higherSublayers"][0]["processId"], 4321);
  EXPECT_EQ(conflict->map()["ownWeight"], 65513);
}

TEST(WfpConflictMessageTest, NamesTheWinningProgram) {
  const std::string guid = kGuid;
  const std::string other = "{11111111-2222-3333-4444-555555555555}";
  struct Case {
    const char* name;
    json conflict;
    std::string message;
  };
  const Case cases[] = {
      {"user message wins",
       Conflict(json::array({Entry({{"providerName", "Happ"}})}),
                {{"userMessage", "Своё сообщение"}}),
       "Своё сообщение"},
      {"happ provider in any case",
       Conflict(json::array({Entry({{"providerName", "HAPP Proxy"}})})), kMsgHappConflict},
      {"sing-tun name without a provider",
       Conflict(json::array({Entry({{"providerName", ""}, {"name", "sing-tun"}})})),
       kMsgHappConflict},
      {"conflictingApp happ", Conflict(json::array(), {{"conflictingApp", "happ"}}),
       kMsgHappConflict},
      {"another provider", Conflict(json::array({Entry({{"providerName", "Corp Shield"}})})),
       std::string("Программа Corp Shield") + kOtherWords},
      {"the winner, not the first",
       Conflict(json::array({Entry({{"providerName", "First"}, {"sublayerKey", other}}),
                             Entry({{"providerName", "Winner"}, {"sublayerKey", guid}})}),
                {{"conflictingSublayerKey", guid}}),
       std::string("Программа Winner") + kOtherWords},
      {"the first when no key matches",
       Conflict(
           json::array({Entry({{"providerName", "First"}}), Entry({{"providerName", "Second"}})}),
           {{"conflictingSublayerKey", guid}}),
       std::string("Программа First") + kOtherWords},
      {"no entries", Conflict(json::array()), std::string("Другая программа") + kOtherWords},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conflict = VuruWfpConflict::parse(c.conflict);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->message().toStdString(), c.message);
  }
}

TEST(WfpConflictMessageTest, BuiltInConflictAndExplanation) {
  const VuruWfpConflict conflict = VuruWfpConflict::fromCompetingFilter();
  EXPECT_EQ(conflict.message().toStdString(), kMsgHappConflict);
  EXPECT_EQ(conflict.map()["higherSublayers"][0]["sublayerKey"], "{sing-tun-sublayer}");
  const std::string explanation = conflict.explanation().toStdString();
  EXPECT_TRUE(explanation.starts_with(std::string(kMsgHappConflict) +
                                      "\n\nЗакройте конфликтующую программу"));
  EXPECT_NE(explanation.find("Vantora не меняет чужие фильтры.\n\n{\n  \"kind\": "
                             "\"wfp_priority_conflict\",\n  \"ownWeight\": 65513,"),
            std::string::npos);
  EXPECT_TRUE(explanation.ends_with(
      "}\n\nСписок показывает кандидатов по приоритету. PID относится к текущему процессу "
      "указанной службы; создатель фильтра может быть неизвестен."));
}

}  // namespace
}  // namespace vantora::ui::vuru
