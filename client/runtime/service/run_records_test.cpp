/*
 * Pins the marker files byte for byte, then reads them back through the readers and by their raw
 * text. Tests write into a temporary folder through a DataDir opened with Dir(), with times from a
 * clock moved by hand, so the expected timestamps can be computed exactly. Later tests cover
 * malformed files, the removal done by a clean exit, and links put in place of a marker or of the
 * data folder itself. The last one checks the JSON encoding alone, without a folder.
 */
#include "client/runtime/service/run_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/service/service_log.h"

namespace vantora::service {
namespace {

using fs::TestTempDir;
using namespace std::chrono_literals;

// The records are written in this process, so the pid they carry is the test's own.
const std::string kPid = std::to_string(::getpid());

class RunRecordsTest : public ::testing::Test {
 protected:
  std::string Read(std::string_view name) { return TestTempDir::Read(dir_ / name); }
  bool Exists(std::string_view name) { return std::filesystem::exists(dir_ / name); }
  std::string Time(WallTime t) { return timefmt::FormatRFC3339NanoLocal(t); }
  // Opens the folder anew on each call. A failed open is recorded as a test failure and gives an
  // empty DataDir, so the error result is never dereferenced.
  DataDir Dir() {
    Result<DataDir> dir = DataDir::Open(dir_.path());
    EXPECT_TRUE(dir) << dir.error().Text();
    return dir ? *dir : DataDir();
  }

  TestTempDir dir_;
  // The 250 ms past the whole second make a timestamp that loses its fraction fail the
  // comparisons.
  ManualClock clock_{WallTime(std::chrono::seconds(1'700'000'000) + 250ms)};
};

TEST_F(RunRecordsTest, JsonMarkersHaveTheirKeysInOrderAndOmitEmptyMembers) {
  recordServiceStopping(Dir(), "os_shutdown", clock_);
  EXPECT_EQ(Read("service.stopping"), "{\"reason\":\"os_shutdown\",\"timestamp\":\"" +
                                          Time(clock_.Now()) + "\",\"pid\":" + kPid + "}");

  // Without a start time the uptime member is left out, not written as 0.
  recordServiceHeartbeat(Dir(), std::nullopt, clock_);
  EXPECT_EQ(Read("service.heartbeat"),
            "{\"timestamp\":\"" + Time(clock_.Now()) + "\",\"pid\":" + kPid + "}");
  const WallTime start = clock_.Now();
  // 61.9 s must come out as 61: the uptime is cut to whole seconds, not rounded.
  clock_.Advance(61900ms);
  recordServiceHeartbeat(Dir(), start, clock_);
  EXPECT_EQ(Read("service.heartbeat"), "{\"timestamp\":\"" + Time(clock_.Now()) +
                                           "\",\"pid\":" + kPid + ",\"uptime_seconds\":61}");

  recordServiceExit(Dir(), -1, "signal: killed <&>", 2500ms, clock_);
  EXPECT_EQ(Read("service.exit"),
            "{\"exit_code\":-1,\"error_message\":\"signal: killed \\u003c\\u0026\\u003e\","
            "\"uptime_seconds\":2,\"timestamp\":\"" +
                Time(clock_.Now()) + "\"}");
  // 300 ms cut to 0 s, so the uptime is omitted like the empty message, while an exit code of 0 is
  // still written.
  recordServiceExit(Dir(), 0, "", 300ms, clock_);
  EXPECT_EQ(Read("service.exit"), "{\"exit_code\":0,\"timestamp\":\"" + Time(clock_.Now()) + "\"}");
}

TEST_F(RunRecordsTest, ReadersGiveBackWhatWasWritten) {
  recordServiceStopping(Dir(), "stop", clock_);
  recordServiceHeartbeat(Dir(), clock_.Now() - 20s, clock_);
  recordServiceExit(Dir(), 3, "exit status 3", 40s, clock_);
  auto stopping = readServiceStopping(Dir());
  ASSERT_TRUE(stopping);
  EXPECT_EQ(stopping->reason, "stop");
  // Equality here, fraction included, shows that the text form loses nothing of the clock's time.
  EXPECT_EQ(stopping->timestamp, clock_.Now());
  EXPECT_EQ(stopping->pid, ::getpid());
  auto heartbeat = readServiceHeartbeat(Dir());
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->timestamp, clock_.Now());
  EXPECT_EQ(heartbeat->uptime_seconds, 20);
  auto exit = readServiceExit(Dir());
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->exit_code, 3);
  EXPECT_EQ(exit->error_message, "exit status 3");
  EXPECT_EQ(exit->uptime_seconds, 40);
}

TEST_F(RunRecordsTest, MalformedMarkers) {
  // A missing marker and an empty data folder give the same code, so one check covers both.
  EXPECT_TRUE(readServiceHeartbeat(Dir()).error().HasWinCode(win::kErrorFileNotFound));
  EXPECT_TRUE(readServiceHeartbeat(DataDir()).error().HasWinCode(win::kErrorFileNotFound));

  // Valid JSON is not enough: a year 1 timestamp is refused just like a missing one further down.
  TestTempDir::Write(dir_ / "service.heartbeat", "{\"timestamp\":\"0001-01-01T00:00:00Z\"}");
  EXPECT_EQ(readServiceHeartbeat(Dir()).error().Text(), "invalid heartbeat file");
  TestTempDir::Write(dir_ / "service.heartbeat", "not json");
  EXPECT_EQ(readServiceHeartbeat(Dir()).error().Text(), "invalid heartbeat file");
  TestTempDir::Write(dir_ / "service.heartbeat", "{\"pid\":1}");
  EXPECT_EQ(readServiceHeartbeat(Dir()).error().Text(), "invalid heartbeat file");

  // A member of the wrong type fails the whole record; it does not read as exit code 0.
  TestTempDir::Write(dir_ / "service.exit", "{\"exit_code\":\"one\"}");
  EXPECT_EQ(readServiceExit(Dir()).error().Text(), "invalid exit file");

  struct Case {
    std::string text;
    std::optional<std::string> reason;
  };
  // Text that gives no reason as JSON is still accepted when it contains a known reason: "stopped
  // by a stop command" yields "stop". Only text with neither is an error.
  const std::vector<Case> cases = {
      {"os_shutdown", "os_shutdown"},
      {"stopped by a stop command", "stop"},
      {"{\"reason\":\"\"} os_shutdown", "os_shutdown"},
      {"{\"Reason\":\"stop\"}", "stop"},  // keys match without regard to case
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) {
    TestTempDir::Write(dir_ / "service.stopping", c.text);
    auto got = readServiceStopping(Dir());
    if (c.reason) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->reason, *c.reason) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), "unknown stopping format");
    }
  }
}

TEST_F(RunRecordsTest, CleanExitLeavesOnlyItsOwnMarker) {
  recordServiceActive(Dir(), clock_);
  EXPECT_TRUE(
      std::regex_match(Read("service.active"),
                       std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)"
                                  " pid=" +
                                  kPid + "\n")))
      << Read("service.active");
  recordServiceStopping(Dir(), "stop", clock_);
  recordServiceHeartbeat(Dir(), std::nullopt, clock_);
  recordServiceExit(Dir(), 0, "", 1s, clock_);
  recordCleanExit(Dir(), clock_);
  // Compares the whole folder listing, so a temporary file left behind by a writer would fail here
  // too.
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"service.clean_exit"});
  EXPECT_TRUE(Read("service.clean_exit").ends_with(" clean exit\n"));
}

TEST_F(RunRecordsTest, WritesNeverFollowALinkAndAnEmptyFolderWritesNothing) {
  const auto victim = dir_ / "victim";
  TestTempDir::Write(victim, "keep");
  // The link sits at the marker's own name. The writer's rename replaces the link itself, so the
  // file it points to keeps its content.
  std::filesystem::create_symlink(victim, dir_ / "service.heartbeat");
  recordServiceHeartbeat(Dir(), std::nullopt, clock_);
  EXPECT_EQ(Read("victim"), "keep");
  // With an empty DataDir there is nothing to inspect; the calls only have to return.
  recordServiceStopping(DataDir(), "stop", clock_);
  recordCleanExit(DataDir(), clock_);
}

TEST_F(RunRecordsTest, AFolderSwappedForALinkAfterTheCheckRedirectsNothing) {
  const std::filesystem::path data = dir_ / "Vantora";
  const std::filesystem::path elsewhere = dir_ / "elsewhere";
  // Open also creates the missing folder, which the rename below depends on. From here on the
  // writers work in the folder held open, whatever its old path leads to.
  Result<DataDir> checked = DataDir::Open(data);
  ASSERT_TRUE(checked) << checked.error().Text();
  std::filesystem::create_directory(elsewhere);
  std::filesystem::rename(data, dir_ / "moved");
  std::filesystem::create_directory_symlink(elsewhere, data);

  recordServiceActive(*checked, clock_);
  recordServiceStopping(*checked, "stop", clock_);
  recordServiceExit(*checked, 1, "exit status 1", 3s, clock_);
  logServiceFailure(*checked, kStepOwnerSid, Error("missing"), clock_);
  recordCleanExit(*checked, clock_);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  const std::filesystem::path moved = dir_ / "moved";
  EXPECT_TRUE(std::filesystem::exists(moved / "service.clean_exit"));
  EXPECT_TRUE(TestTempDir::Read(moved / "service-startup.log").ends_with(" owner_sid: missing\n"));
  // Removal goes through the open folder as well: the stopping marker written above is gone from
  // the moved folder.
  EXPECT_FALSE(std::filesystem::exists(moved / "service.stopping"));
}

TEST(EncodeRecord, EscapesAndIndents) {
  nlohmann::ordered_json j;
  // Holds U+2028 as valid UTF-8 and then a lone 0xff byte, which must become U+FFFD. "b" is added
  // before "a" to show that members are not sorted.
  j["b"] = "x\xe2\x80\xa8y\xff";
  j["a"] = 1;
  EXPECT_EQ(*EncodeRecord(j), "{\"b\":\"x\\u2028y\xef\xbf\xbd\",\"a\":1}");
  EXPECT_EQ(*EncodeRecord(j, 2), "{\n  \"b\": \"x\\u2028y\xef\xbf\xbd\",\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace vantora::service
