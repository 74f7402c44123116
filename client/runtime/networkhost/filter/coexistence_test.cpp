/*
 * Checks the coexistence report from its text sanitiser up to its JSON. The label tests compare
 * DiagnosticLabel with fixed results, with a regular expression as a second opinion, and with
 * megabyte inputs. The report tests build sublayers and providers in memory through Foreign and
 * Vendor, pass them to DescribeCoexistence and compare rows or exact JSON text. The engine tests
 * add real objects to a session, read them back through the listings and follow one finding from
 * CheckPrioritySafety to NewCoexistenceError, then look up the process of a started service.
 */
#include "client/runtime/networkhost/filter/coexistence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <regex>

#include "client/runtime/networkhost/filter/configured_rules.h"
#include "client/runtime/networkhost/filter/priority.h"
#include "client/runtime/networkhost/filter/test_support.h"
#include "client/runtime/platform/scm/scm_harness.h"

namespace vantora::networkhost::filter {
namespace {

using platform::WfpGuid;
using platform::WfpProvider;
using platform::WfpSublayer;
using testing::Key;

TEST(DiagnosticLabelTest, Sanitising) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The seven-byte group is added 29 times (203 bytes) and cut to 200. Its spaces keep each run
  // far below 32, so the label is shortened and not redacted. The first 96 bytes are 13 groups
  // (91) plus "abc d", which ends in a letter.
  const std::string words200 = [] {
    std::string text;
    while (text.size() < 200) text += "abc de ";
    return text.substr(0, 200);
  }();
  // "жж ж " 20 times: 100 code points; the cut keeps 19 groups and the first letter of the 20th.
  std::string cyrillic;
  // One group is 5 code points in 8 bytes. The 96 code points kept are therefore 19 * 5 + 1, which
  // is 19 * 8 + 2 = 154 bytes; a limit counted in bytes would cut much earlier.
  for (int i = 0; i < 20; ++i) cyrillic += "\xd0\xb6\xd0\xb6 \xd0\xb6 ";
  // Cases come in pairs around a limit where there is one: a run of 31 stays and one of 32 goes,
  // three dotted numbers stay and four go. In the 32 case the run is 30 letters plus "+" and ".",
  // since those two characters count towards a run as well.
  const Case cases[] = {
      {"plain", "  Example Filter  ", "Example Filter"},
      {"controls and format characters go",
       "Ex\x01"
       "am\x7f"
       "ple\xc2\x85 \xe2\x80\x8b"
       "Fil\xe2\x80\xaeter\xef\xbb\xbf",
       "Example Filter"},
      {"200 characters of short words", words200, words200.substr(0, 96)},
      {"96 code points, not bytes", cyrillic, cyrillic.substr(0, 19 * 8 + 2)},
      {"a run of 31 is kept", std::string(31, 'x'), std::string(31, 'x')},
      {"a run of 32 is redacted", "id " + std::string(30, 'x') + "+.", "[redacted]"},
      {"upper-case run", std::string(32, 'X'), "[redacted]"},
      {"URL", "see https://example.test/x", "[redacted]"},
      {"scheme only", "a://b", "[redacted]"},
      {"slash", "C/D", "[redacted]"},
      {"backslash", "C\\D", "[redacted]"},
      {"colon", "a:b", "[redacted]"},
      {"equals", "key=value", "[redacted]"},
      {"at", "me@host", "[redacted]"},
      {"credential word", "My Token store", "[redacted]"},
      {"credential word in capitals", "PASSWORD", "[redacted]"},
      {"word inside another word is fine", "tokens and secrets", "tokens and secrets"},
      {"privatekey", "privatekey", "[redacted]"},
      // Case folding is Unicode's: the Kelvin sign is a "k", the long s an "s".
      {"Kelvin sign in a credential word", "my to\u212Aen store", "[redacted]"},
      {"Kelvin sign in another credential word", "PRIVATE\u212AEY", "[redacted]"},
      {"long s in a credential word", "my pa\u017Fsword", "[redacted]"},
      // A word boundary is an ASCII one, as in the pattern's own dialect: a word that begins
      // with a letter beyond ASCII has none before it.
      {"long s opening a word", "\u017Fecret", "\u017Fecret"},
      {"Kelvin sign completes a run of 32", std::string(31, 'x') + "\u212A", "[redacted]"},
      {"other letters beyond ASCII are not folded into words", "t\u00F6ken", "t\u00F6ken"},
      {"dotted quad", "peer 10.0.0.1 up", "[redacted]"},
      {"three parts is fine", "v1.2.3", "v1.2.3"},
      {"empty", "", ""},
      {"only a control character", "\x07", ""},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const Case& c : cases) EXPECT_EQ(DiagnosticLabel(c.in), c.out) << c.name;
}

// The sanitiser's test against the pattern it stands for, over random labels built from the
// pieces the pattern cares about.
TEST(DiagnosticLabelTest, RedactsExactlyWhatThePatternFinds) {
  // The branches are, in order: a scheme separator, a single forbidden character, a whole
  // credential word, a run of 32 or more token characters, and four dotted groups of one to three
  // digits. The regex works on single bytes, so it cannot fold the Kelvin sign or the long s; the
  // fixed cases above cover those.
  const std::regex pattern(
      R"((://|[\\/:=@]|\b(?:token|password|secret|bearer|privatekey)\b|[a-z0-9_+.-]{32,}|\b\d{1,3}(?:\.\d{1,3}){3}\b))",
      std::regex::ECMAScript | std::regex::icase);
  const std::string_view pieces[] = {
      "a",        "Z",     "7",        "12",         "999",        "1234",     ".",      "+",
      "-",        "_",     " ",        ":",          "/",          "\\",       "=",      "@",
      "TOKEN",    "token", "Secret",   "bearer",     "privatekey", "password", "tokens", "xtoken",
      "10.0.0.1", "1.2.3", "\xc3\xa9", "abcdefghij", "ABCDEFGHIJ"};
  // A fixed seed gives the same sequence on each run, so a failing label can be reproduced.
  std::mt19937 random(17);
  int redacted = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string label;
    // One to twelve pieces. The longest pieces have ten characters, so a label can reach 120 and
    // pass the 96 that are kept; the verdict must still cover the part that would be cut off.
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) label += pieces[random() % std::size(pieces)];
    const bool unsafe = std::regex_search(label, pattern);
    redacted += unsafe ? 1 : 0;
    // No piece contains a square bracket, so an unredacted label can never equal the redaction
    // text by chance.
    ASSERT_EQ(DiagnosticLabel(label) == "[redacted]", unsafe) << label;
  }
  // Both outcomes were met often.
  EXPECT_GT(redacted, 400);
  // The bounds are a tenth and nine tenths of the 4000 rounds. A change to the pieces that made
  // nearly all labels fall on one side would leave the comparison above with little to prove, and
  // fails here.
  EXPECT_LT(redacted, 3600);
}

TEST(DiagnosticLabelTest, VeryLongLabels) {
  EXPECT_EQ(DiagnosticLabel(std::string(1 << 20, 'x')), "[redacted]");
  std::string words;
  while (words.size() < (1 << 20)) words += "ab ";
  // 96 is exactly 32 groups of three, so the expected text ends in a space: the cut at the limit
  // is not followed by another trim.
  EXPECT_EQ(DiagnosticLabel(words), words.substr(0, 96));
}

// A megabyte of near misses for the pattern's branches (credential words inside longer words,
// runs one short of 32, dotted triples and quads with an over-long group), the kind of text that
// makes a backtracking matcher retry at every position or recurse once per character. The
// verdict is still exact, up to the last bytes.
TEST(DiagnosticLabelTest, HostileLongLabelsAreJudgedToTheirEnd) {
  // The group is 88 bytes long and ends in a space, so repeating it never joins two near misses
  // into a match. "1111.2.3.4" fails on its first number and "9.9.9.9999" on its last, each having
  // four digits where three are allowed.
  const std::string near_misses =
      "xtokenx secrets1 " + std::string(31, 'a') + " 1.22.333 1111.2.3.4 9.9.9.9999 bearers ";
  std::string label;
  while (label.size() < (1 << 20)) label += near_misses;
  EXPECT_EQ(DiagnosticLabel(label), label.substr(0, 96));
  // The trailing space of the last group gives the appended word its boundary. The match lies
  // about a megabyte behind the kept 96 code points, so judging just the shortened text would miss
  // it.
  EXPECT_EQ(DiagnosticLabel(label + "to\u212Aen"), "[redacted]");
  EXPECT_EQ(DiagnosticLabel(label + "10.0.0.1"), "[redacted]");
}

// Builds a sublayer whose key and name follow from `n`, so a row in the report can be traced back
// to its number. Without a provider the field keeps its default, which the report prints as the
// zero key. The fixtures also use it for the guard's own sublayer.
WfpSublayer Foreign(uint16_t n, uint16_t weight, std::optional<uint16_t> provider) {
  WfpSublayer sublayer;
  sublayer.key = Key(n);
  sublayer.name = "Layer " + std::to_string(n);
  sublayer.weight = weight;
  if (provider) sublayer.provider = Key(*provider);
  return sublayer;
}

// Builds a provider under the same key scheme, so Foreign(20, 65535, 30) belongs to Vendor(30,
// ...).
WfpProvider Vendor(uint16_t n, std::string name, std::string service) {
  WfpProvider provider;
  provider.key = Key(n);
  provider.name = std::move(name);
  provider.service_name = std::move(service);
  return provider;
}

class CoexistenceTest : public ::testing::Test {
 protected:
  // 65535 is the largest 16-bit weight, so a foreign sublayer can equal the guard's weight but not
  // exceed it, unless a test lowers own_.weight.
  CoexistenceTest() { own_ = Foreign(1, 65535, 2); }

  // Returns a lookup that counts the questions per service and knows a process for "FooSvc" alone.
  // It holds a pointer to the fixture, so it must not be used after the test has ended.
  ServiceProcessLookup Lookup() {
    return [this](std::string_view service) {
      ++asked_[std::string(service)];
      return service == "FooSvc" ? 4242u : 0u;
    };
  }

  WfpSublayer own_;
  std::map<std::string, int> asked_;
};

TEST_F(CoexistenceTest, NoOtherTopSublayerStillHasAnEmptyList) {
  // Two sublayers must drop out: the own one, although its weight is equal, and a foreign one that
  // is lighter by one.
  CoexistenceDetails details =
      DescribeCoexistence(own_, {own_, Foreign(5, 65534, 9)}, {}, Lookup(), {});
  Result<std::string> json = CoexistenceJson(details);
  ASSERT_TRUE(json);
  // The list is written even when empty, whereas the truncation flag and the conflicting key are
  // absent when there is nothing to say.
  EXPECT_EQ(*json, R"({"kind":"wfp_priority_conflict","ownWeight":65535,"higherSublayers":[]})");
  EXPECT_TRUE(asked_.empty());
}

TEST_F(CoexistenceTest, RowsFieldsAndOrder) {
  const std::vector<WfpSublayer> sublayers = {
      own_,
      Foreign(3, 65535, 2),    // the own provider's
      Foreign(20, 65535, 30),  // a known provider with a service
      Foreign(21, 65535, 31),  // a provider whose service is redacted
      Foreign(22, 65535, 30),  // the same service again
      Foreign(23, 65535, 32),  // a provider that was not enumerated
      Foreign(24, 65535, {}),  // no provider at all
      Foreign(25, 65534, 30),  // lighter than the guard
  };
  const std::vector<WfpProvider> providers = {
      Vendor(30, "Foo Security", "FooSvc"),
      Vendor(31, "Bar\x01 VPN", "bar=10.1.2.3"),
  };
  // Naming 22 as the conflicting sublayer moves it ahead of 20, which would lead by key.
  CoexistenceDetails details = DescribeCoexistence(own_, sublayers, providers, Lookup(), {Key(22)});
  Result<std::string> json = CoexistenceJson(details);
  ASSERT_TRUE(json);
  const std::string key20 = WfpTextKey(Key(20)), key21 = WfpTextKey(Key(21)),
                    key22 = WfpTextKey(Key(22)), key23 = WfpTextKey(Key(23)),
                    key24 = WfpTextKey(Key(24)), p30 = WfpTextKey(Key(30)),
                    p31 = WfpTextKey(Key(31)), p32 = WfpTextKey(Key(32)),
                    zero = WfpTextKey(platform::kWfpZeroGuid);
  // The exact text fixes the key order and shows which fields drop out. Layer 21 has a redacted
  // service and hence no process id, layer 23 has a provider key but no name because its provider
  // is not listed, and layer 24 shows the zero key. The control character in "Bar\x01 VPN" is
  // gone.
  EXPECT_EQ(*json, R"({"kind":"wfp_priority_conflict","ownWeight":65535,"higherSublayers":[)"
                   R"({"name":"Layer 22","providerKey":")" +
                       p30 + R"(","providerName":"Foo Security","sublayerKey":")" + key22 +
                       R"(","weight":65535,"service":"FooSvc","processId":4242},)"
                       R"({"name":"Layer 20","providerKey":")" +
                       p30 + R"(","providerName":"Foo Security","sublayerKey":")" + key20 +
                       R"(","weight":65535,"service":"FooSvc","processId":4242},)"
                       R"({"name":"Layer 21","providerKey":")" +
                       p31 + R"(","providerName":"Bar VPN","sublayerKey":")" + key21 +
                       R"(","weight":65535,"service":"[redacted]"},)"
                       R"({"name":"Layer 23","providerKey":")" +
                       p32 + R"(","sublayerKey":")" + key23 +
                       R"(","weight":65535},)"
                       R"({"name":"Layer 24","providerKey":")" +
                       zero + R"(","sublayerKey":")" + key24 +
                       R"(","weight":65535}],"conflictingSublayerKey":")" + key22 + R"("})");
  // One question per distinct service, none for a redacted one.
  EXPECT_EQ(asked_, (std::map<std::string, int>{{"FooSvc", 1}}));
}

TEST_F(CoexistenceTest, SeventyRowsKeepSixtyFourAndTheConflictingOne) {
  std::vector<WfpSublayer> sublayers = {own_};
  for (uint16_t n = 0; n < 70; ++n) {
    sublayers.push_back(Foreign(100 + n, 65535, 9));
  }
  // The conflicting sublayer has the highest key: last by key, yet first and never cut.
  sublayers.push_back(Foreign(500, 65535, 9));
  // 71 foreign sublayers compete for 64 rows. Key 500 takes the first, keys 100 to 162 the other
  // 63, and 163 to 169 are dropped. A null lookup is allowed and leaves the process ids at zero.
  CoexistenceDetails details = DescribeCoexistence(own_, sublayers, {}, nullptr, {Key(500)});
  ASSERT_EQ(details.higher_sublayers.size(), 64u);
  EXPECT_TRUE(details.truncated);
  EXPECT_EQ(details.higher_sublayers.front().sublayer_key, WfpTextKey(Key(500)));
  // The rest by key.
  for (size_t i = 1; i < 64; ++i) {
    EXPECT_EQ(details.higher_sublayers[i].sublayer_key, WfpTextKey(Key(100 + i - 1)));
  }
  Result<std::string> json = CoexistenceJson(details);
  ASSERT_TRUE(json);
  // The leading comma and the key right behind pin the place of the flag: after the list and
  // before the conflicting key.
  EXPECT_NE(json->find(R"(,"truncated":true,"conflictingSublayerKey":)"), std::string::npos);

  // Without a conflict a lower guard weight lets heavier sublayers lead.
  own_.weight = 100;
  // Keys 6 and 8 weigh 200 and come first, ordered by key. Key 7 equals the guard's 100, so it
  // still counts but comes last, although its key is lower than 8.
  sublayers = {own_, Foreign(7, 100, 9), Foreign(6, 200, 9), Foreign(8, 200, 9)};
  details = DescribeCoexistence(own_, sublayers, {}, nullptr, {});
  ASSERT_EQ(details.higher_sublayers.size(), 3u);
  EXPECT_EQ(details.higher_sublayers[0].sublayer_key, WfpTextKey(Key(6)));
  EXPECT_EQ(details.higher_sublayers[1].sublayer_key, WfpTextKey(Key(8)));
  EXPECT_EQ(details.higher_sublayers[2].sublayer_key, WfpTextKey(Key(7)));
  EXPECT_FALSE(details.truncated);
}

TEST_F(CoexistenceTest, FailureCodeIsFoundThroughWrapping) {
  // The priority error sits two layers deep, so comparing just the outermost error would not find
  // it.
  const Error wrapped = Error::Context("verify", Error::Wrap("", ErrVuruPriorityConflict, ": x"));
  EXPECT_EQ(VuruFailureCode(wrapped), kCompetingFilterFailureCode);
  EXPECT_EQ(VuruFailureCode(ErrVuruPriorityConflict), kCompetingFilterFailureCode);
  EXPECT_EQ(VuruFailureCode(Error("traffic_filter_unconfirmed")), std::nullopt);
}

// The check and the report over what the engine itself lists.
class CoexistenceEngineTest : public testing::EngineTest {
 protected:
  WfpSublayer own_ = Foreign(1, 65535, 2);
};

TEST_F(CoexistenceEngineTest, AForeignHardPermitAtTheTopIsNamed) {
  auto session = testing::OpenSession();
  ASSERT_TRUE(session);
  WfpProvider guard_provider = Vendor(2, "Vantora guard", "");
  guard_provider.flags = platform::kWfpFlagPersistent;
  WfpProvider foreign = Vendor(30, "Foo Security", "FooSvc");
  foreign.flags = platform::kWfpFlagPersistent;
  // Objects are added in the order of their references: the providers first, then the sublayers
  // that name them, then the filter inside sublayer 20.
  ASSERT_TRUE(session->AddProvider(guard_provider));
  ASSERT_TRUE(session->AddProvider(foreign));
  own_.flags = platform::kWfpFlagPersistent;
  ASSERT_TRUE(session->AddSublayer(own_));
  WfpSublayer top = Foreign(20, 65535, 30);
  top.flags = platform::kWfpFlagPersistent;
  ASSERT_TRUE(session->AddSublayer(top));
  platform::WfpFilter permit = testing::Rule(40, Key(20));
  permit.action = platform::kWfpActionPermit;
  // A permit without the action right is a hard permit: a block filter in a lower-weighted
  // sublayer cannot override it. The flag is added with |= so that those set by the helper stay.
  permit.flags |= platform::kWfpFlagClearActionRight;
  ASSERT_TRUE(session->AddFilter(permit));

  Result<std::vector<WfpSublayer>> sublayers = session->ListSublayers();
  Result<std::vector<WfpProvider>> providers = session->ListProviders();
  // The check gets the rules with their configured weights, read from the same session as the
  // sublayers.
  Result<std::vector<platform::WfpFilter>> rules = ConfiguredRules(session.get());
  ASSERT_TRUE(sublayers && providers && rules);
  auto found = CheckPrioritySafety(own_, *sublayers, *rules);
  // Two levels are tested: the check itself succeeded, and it found a conflict. Both must hold
  // before the finding is dereferenced below.
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->error.Text(),
            "traffic_filter_competing_priority: layer="
            "FWPM_LAYER_ALE_AUTH_CONNECT_V4 rule=" +
                WfpTextKey(Key(40)));
  EXPECT_EQ(VuruFailureCode((*found)->error), kCompetingFilterFailureCode);
  // The service is not installed on this machine: no process id.
  const CoexistenceError report = NewCoexistenceError(own_, *sublayers, *providers, **found);
  EXPECT_EQ(report.error.Text(), (*found)->error.Text());
  const std::string key = WfpTextKey(Key(20));
  // The report takes its conflicting key from the finding, so sublayer 20 appears both as the one
  // row and at the end. A process id of zero is left out of the row.
  EXPECT_EQ(report.details, R"({"kind":"wfp_priority_conflict","ownWeight":65535,)"
                            R"("higherSublayers":[{"name":"Layer 20","providerKey":")" +
                                WfpTextKey(Key(30)) +
                                R"(","providerName":"Foo Security","sublayerKey":")" + key +
                                R"(","weight":65535,"service":"FooSvc"}],)"
                                R"("conflictingSublayerKey":")" +
                                key + R"("})");
}

TEST_F(CoexistenceEngineTest, ServiceProcessOfARunningService) {
  using namespace std::chrono_literals;
  // The test service program dispatches under this one name.
  platform::EmulatedScm scm;
  // The quotes keep a program path with spaces together as one command.
  const std::string program = "\"" + std::string(VANTORA_SCM_TESTSERVICE) + "\"";
  ASSERT_TRUE(platform::InstallService("TestSvc", {"Test service", program}));
  EXPECT_EQ(ServiceProcessId("TestSvc"), 0u);  // installed but stopped
  ASSERT_TRUE(scm.Start("TestSvc"));
  // Starting is not instant, so the test waits for the running state before it reads the process
  // id.
  ASSERT_TRUE(scm.WaitForState("TestSvc", platform::kServiceRunning, 10s));
  const platform::ProcessId pid = scm.Pid("TestSvc");
  // Without this check a missing process would give 0 on both sides and the comparison below would
  // pass for nothing.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ServiceProcessId("TestSvc"), static_cast<uint32_t>(pid));
  EXPECT_EQ(ServiceProcessId("testsvc"), static_cast<uint32_t>(pid));  // names ignore case
  EXPECT_EQ(ServiceProcessId("BarSvc"), 0u);
  // A name with path parts must not lead to the installed service, even though its last part
  // matches.
  EXPECT_EQ(ServiceProcessId("../TestSvc"), 0u);
  ASSERT_TRUE(scm.Stop("TestSvc"));
  // Waits for the service to stop while `scm` still exists, since `scm` is destroyed at the end of
  // this scope.
  ASSERT_TRUE(scm.WaitForState("TestSvc", platform::kServiceStopped, 10s));
}

}  // namespace
}  // namespace vantora::networkhost::filter
