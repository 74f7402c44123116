// A tracked proxy host killed at each step of a tracked connect and of its stop: after the next
// host run starts, every operation the client could have started is answered (closed with its
// receipt, or never accepted), no proxy core of the killed run is left, and each record exists
// once. The host is a process of its own over real v2ray as Xray and the real stores.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/eventually.h"
#include "testing/support/piped_process.h"
#include "testing/support/scoped_env.h"
#include "testing/trackedhost/tracked_test_support.h"

namespace vantora {
namespace {

namespace stdfs = std::filesystem;

// Has to equal the constant of the same name in the test host, which hands it to its server; Ask
// sends it with each request.
const std::string kTestToken = std::string(64, '7');
// One key serves the begin and both later lookups: together with the first run's epoch it names
// the operation after that run is dead.
const std::string kKey = std::string(31, '0') + "1";

using HostProcess = vantora::testing::PipedProcess;

enum class Phase { kBegin, kStop };

// The step is passed to the host as an argument and compared with its PauseAt names, so it must be
// spelled exactly as there; with another spelling the host would not pause.
struct Row {
  std::string step;
  Phase phase;
  // Read only for kBegin rows; a kStop row takes the id from its begin, which is answered before
  // the stop is sent.
  bool id_learned;      // the begin answered before the host died
  std::string outcome;  // what the next run answers for the key
};

// GoogleTest finds this by argument lookup and prints the step instead of the raw bytes of the
// row.
void PrintTo(const Row& row, std::ostream* os) { *os << row.step; }

class TrackedKillTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service data folder must be root's";
    if (!vantora::testing::V2rayAvailable()) GTEST_SKIP() << "v2ray is not installed";
    http_ = host::testing::StartEnginesAndHealth(engines_.path());
    ASSERT_TRUE(http_);
    data_ = host::testing::MakeRecordDataFolder(home_.path());
  }

  std::string Program() const {
    return (stdfs::path(std::getenv("VANTORA_BINARY_DIR")) / "testing/trackedhost" /
            "vantora-tracked-test-host")
        .string();
  }

  // Blocks until the host prints its first line. "serving " is 8 characters, so the epoch starts
  // at index 8. If the host ends early the line is empty, and so is the epoch, which the caller's
  // assertion on it then rejects.
  HostProcess StartHost(const std::string& step, std::string& epoch) {
    HostProcess host = HostProcess::Start({Program(), data_.string(), engines_.path().string(),
                                           step});
    const std::string line = host.Line();
    EXPECT_TRUE(line.starts_with("serving ")) << line;
    epoch = line.size() > 8 ? line.substr(8) : "";
    return host;
  }

  // One request; its reply (null when the host went away without one).
  nlohmann::json Ask(const std::string& method, const std::string& params,
                     const std::string& epoch) {
    Result<platform::PipeClient> client = platform::OpenPipe(
        host::kControlPipeName,
        platform::PipeServerCheck::SameUser(platform::ImageAt(Program())));
    if (!client) return nullptr;
    host::Request request{1, kTestToken, "k1", method, params, epoch, ""};
    ScopedContext ctx = WithTimeout(Context::Background(), std::chrono::seconds(120));
    if (!client->Write(ctx.ctx, host::EncodeRequest(request).value() + "\n")) return nullptr;
    std::string out;
    char buffer[4096];
    // The reply has no length to go by: it is whatever arrives until the stream ends or a read
    // fails, so each request opens a connection of its own.
    for (;;) {
      Result<size_t> n = client->Read(ctx.ctx, buffer);
      if (!n || *n == 0) break;
      out.append(buffer, *n);
    }
    // With exceptions off, an empty or cut-off reply gives a discarded value rather than a throw
    // that would come out of the future's get().
    return nlohmann::json::parse(out, nullptr, false);
  }

  std::string Profile() const {
    return R"({"engine":"xray","auth":{"password":"secret"},"healthUrl":")" +
           http_->Url("/health") + R"("})";
  }

  int CoresRunning() const { return host::testing::CountTrackedProxyCores(data_); }

  // The throwing directory_iterator is used, so a missing folder raises an error instead of
  // passing for a count of 0.
  int Entries(const stdfs::path& folder, const std::string& prefix,
              const std::string& suffix) const {
    int n = 0;
    for (const auto& e : stdfs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(suffix)) ++n;
    }
    return n;
  }

  platform::testing::ScopedMachineRoot machine_;
  // Set before StartHost forks, so the host inherits it through execv.
  vantora::testing::ScopedEnv pipe_user_{"VANTORA_PIPE_USER_SID",
                                         platform::SidForUid(4242).ToString()};
  fs::TestTempDir engines_;
  fs::TestTempDir home_;
  stdfs::path data_;
  std::unique_ptr<vantora::testing::HttpServer> http_;
};

TEST_P(TrackedKillTest, TheNextRunAnswersForEveryOperationAndNothingRuns) {
  const Row& row = GetParam();
  std::string first_epoch;
  HostProcess first = StartHost(row.step, first_epoch);
  ASSERT_TRUE(host::validConnectOperationID(first_epoch));
  const std::string begin =
      R"({"requestKey":")" + kKey + R"(","profile":)" + Profile() + "}";
  std::string id;
  // Declared after the strings its task captures by reference: a future from std::async waits for
  // its task when destroyed, so those strings outlive the task even if an assertion returns early.
  std::future<nlohmann::json> pending;
  if (row.phase == Phase::kBegin) {
    // Runs on another thread because the host may hold this request at the step, while this thread
    // must go on to read the "paused" line.
    pending = std::async(std::launch::async,
                         [&] { return Ask("begin_proxy_connect", begin, first_epoch); });
  } else {
    nlohmann::json begun = Ask("begin_proxy_connect", begin, first_epoch);
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    id = begun["diagnostic"]["operationId"];
    // The stop steps need a finished connect, so the stop is sent only once the status reads
    // "completed".
    ASSERT_TRUE(vantora::testing::Eventually([&] {
      nlohmann::json s = Ask("connect_operation_status",
                             R"({"operationId":")" + id + R"("})", first_epoch);
      return s["diagnostic"].value("state", "") == "completed";
    }));
    EXPECT_GE(CoresRunning(), 1);
    pending = std::async(std::launch::async, [&] {
      return Ask("stop_proxy_operation", R"({"operationId":")" + id + R"("})", first_epoch);
    });
  }
  ASSERT_EQ(first.Line(), "paused " + row.step);
  // Where a core runs at the kill, the kill must take it down.
  if (row.step == "core_running" || row.step == "stop_before") {
    // core_running holds after the inner Connect has succeeded, and stop_before holds ahead of the
    // inner Stop.
    EXPECT_GE(CoresRunning(), 1);
  }
  // The host holds inside the connect here, yet the begin is already answered, so get() returns
  // before the kill. It also empties the future, which the valid() check below relies on.
  if (row.phase == Phase::kBegin && row.id_learned) {
    nlohmann::json begun = pending.get();
    ASSERT_EQ(begun["ok"], true) << begun.dump();
    id = begun["diagnostic"]["operationId"];
  }
  // Must come before the remaining get(): a request held by the paused host ends only when the
  // host dies.
  first.Kill();
  if (pending.valid()) pending.get();  // the host died before it answered
  // The killed run's core goes with it.
  EXPECT_TRUE(vantora::testing::Eventually([&] { return CoresRunning() == 0; }));

  std::string second_epoch;
  // "-" matches no PauseAt name, so this run does not hold. It opens the same data folder and so
  // meets the records the first run left.
  HostProcess second = StartHost("-", second_epoch);
  ASSERT_TRUE(host::validConnectOperationID(second_epoch));
  // Two epochs are in play: the params name the dead run, while the request itself carries the
  // epoch of the host now serving.
  nlohmann::json proof = Ask("lookup_proxy_recovery",
                             R"({"hostEpoch":")" + first_epoch + R"(","requestKey":")" + kKey +
                                 R"("})",
                             second_epoch);
  ASSERT_EQ(proof["ok"], true) << proof.dump();
  EXPECT_EQ(proof["diagnostic"]["outcome"], row.outcome);
  nlohmann::json receipt = Ask("lookup_proxy_closure_receipt",
                               R"({"hostEpoch":")" + first_epoch + R"(","requestKey":")" +
                                   kKey + R"("})",
                               second_epoch);
  // The epoch prefix keeps records of the second run out of the counts, and an exact count also
  // catches a record written twice.
  const int admissions = Entries(data_ / "proxy-recovery", first_epoch + "-", ".admission");
  const int receipts = Entries(data_ / "proxy-closures", first_epoch + "-", ".receipt");
  if (row.outcome == "closed") {
    ASSERT_EQ(receipt["ok"], true) << receipt.dump();
    EXPECT_EQ(receipt["diagnostic"]["operationId"], proof["diagnostic"]["operationId"]);
    // Empty for admission_after, where the kill came before the begin was answered; there only the
    // two lookups are compared with each other.
    if (!id.empty()) {
      EXPECT_EQ(proof["diagnostic"]["operationId"], id);
    }
    EXPECT_EQ(admissions, 1);
    EXPECT_EQ(receipts, 1);
  } else {
    // For admission_before the host held ahead of the call that writes the admission, so there is
    // no operation to name and no file to find.
    EXPECT_EQ(proof["diagnostic"]["operationId"], "");
    EXPECT_EQ(receipt["error"], "closure_lookup_unconfirmed");
    EXPECT_EQ(admissions, 0);
    EXPECT_EQ(receipts, 0);
  }
  EXPECT_EQ(CoresRunning(), 0);
  // Closing the input ends the host's read loop; it exits with 0 only if its server and the owned
  // proxy manager both shut down without error.
  EXPECT_EQ(second.Stop(), 0);
}

// The steps double as test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, TrackedKillTest,
    ::testing::Values(Row{"admission_before", Phase::kBegin, false, "not_accepted"},
                      Row{"admission_after", Phase::kBegin, false, "closed"},
                      Row{"connect_before", Phase::kBegin, true, "closed"},
                      Row{"core_running", Phase::kBegin, true, "closed"},
                      Row{"stop_before", Phase::kStop, true, "closed"},
                      Row{"receipt_before", Phase::kStop, true, "closed"},
                      Row{"receipt_after", Phase::kStop, true, "closed"}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.step; });

}  // namespace
}  // namespace vantora
