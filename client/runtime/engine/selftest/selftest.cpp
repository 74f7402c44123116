/*
 * Proves that an engine binary works by running it as an authenticated loopback proxy in front of
 * a local HTTP server. A run passes through named stages: binary, fixture, start, auth, roundtrip,
 * stop and closed; the first failure ends it and its stage is reported. One random password is the
 * proxy credential, the URL path and the expected reply body, which ties each answer to this run.
 * The verbs run the engines in turn and write one JSON document.
 */
#include "client/runtime/engine/selftest/selftest.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "client/runtime/engine/core/identity.h"
#include "client/runtime/engine/selftest/fixture_server.h"
#include "client/runtime/engine/selftest/local_probe_config.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/net/tcp.h"
#include "client/runtime/platform/process/lifetime.h"
#include "client/runtime/probe/http_get.h"
#include "client/runtime/probe/listener_owner.h"

namespace vantora::engine {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kBudget = kSelfTestEngineBudget;
constexpr auto kStopBudget = kSelfTestStopBudget;
constexpr auto kUnauthenticatedTimeout = seconds(1);
constexpr auto kAuthenticatedTimeout = seconds(2);
constexpr auto kRetryPause = milliseconds(40);
constexpr size_t kMaxBody = 1024;
constexpr std::string_view kUser = "vantora";
constexpr std::string_view kFailed = "self_test_failed";

// Everything a run sets up, torn down on every way out.
struct Run {
  std::optional<stdfs::path> temp;
  std::shared_ptr<Process> core;
  std::unique_ptr<FixtureServer> fixture;

  // The order matters: the core is stopped while its server and folder still exist, and the folder
  // goes last.
  ~Run() {
    if (core) {
      // Starts from a background context because the run's own budget may already be spent.
      ScopedContext stop = WithTimeout(Context::Background(), kStopBudget);
      // The self-test's verdict is already made; stopping is clean-up.
      (void)core->Stop(stop.ctx);
    }
    if (fixture) fixture->Close();
    core.reset();
    if (temp) {
      std::error_code ec;
      // The error_code form does not throw on a failed removal, which a destructor must not let
      // escape.
      stdfs::remove_all(*temp, ec);
    }
  }
};

Result<stdfs::path> MakeTempFolder() {
  Result<stdfs::path> folder = platform::CreateUniqueTempFolder("vantora-probe-");
  if (!folder) return Error("temp_folder_failed");
  return folder;
}

}  // namespace

SelfTestResult RunSelfTest(const Context& ctx, std::string_view id,
                           const stdfs::path& engines_dir) {
  // Starts out as a failure, so `fail` only has to name the stage; the success path clears the
  // error.
  SelfTestResult result{std::string(id), false, "", std::string(kFailed)};
  auto fail = [&](std::string_view stage) {
    result.Stage = std::string(stage);
    return result;
  };
  ScopedContext budget = WithTimeout(ctx, kBudget);
  const Context& b = budget.ctx;
  Run run;

  if (id != kXray && id != kMihomo && id != kSingBox) return fail("binary");
  Result<std::string> text = ReadBuildRecord(engines_dir, id);
  if (!text) return fail("binary");
  Result<BuildRecord> record = DecodeBuildRecord(*text);
  // The record must name the engine asked for, since its sha256 is what NewProcess receives for
  // the executable.
  if (!record || record->id != id) return fail("binary");
  Result<stdfs::path> temp = MakeTempFolder();
  if (!temp) return fail("binary");
  // Handed to `run` at once, so every later return removes the folder.
  run.temp = *temp;
  Result<std::shared_ptr<Process>> core =
      NewProcess(id, EngineExecutablePath(engines_dir, id), record->sha256, *temp);
  if (!core) return fail("binary");

  Result<std::string> password = ids::RandomHex(24);
  if (!password) return fail("fixture");
  Result<std::unique_ptr<FixtureServer>> fixture = FixtureServer::Start(*password);
  if (!fixture) return fail("fixture");
  run.fixture = std::move(*fixture);
  Result<int> port = platform::net::FreePort();
  if (!port) return fail("fixture");
  Result<Config> config = LocalProbeConfig(id, *port, kUser, *password);
  if (!config) return fail("fixture");

  // Set only now, so an earlier failure does not stop a core that was never started, while a
  // failed Start is still cleaned up.
  run.core = *core;
  if (!run.core->Start(b, *config)) return fail("start");
  const int pid = run.core->State().PID;
  auto running = [&] { return run.core->State().Running; };

  probe::HttpGetRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(run.fixture->port()) + "/" + *password;
  request.http_proxy = "127.0.0.1:" + std::to_string(*port);
  request.timeout = kUnauthenticatedTimeout;
  // Asked only of the core's own listener: the target names the password.
  auto ask = [&](const probe::HttpGetRequest& r) -> Result<probe::HttpGetResponse> {
    // On a mismatch nothing is sent, and the loop below treats the error as a core that is not
    // listening yet.
    if (!probe::CheckLoopbackListenerOwner(*port, pid)) return Error("proxy_listener_not_owned");
    return probe::HttpGet(b, r);
  };

  // Retries only while there is no answer, until the core exits or the budget ends. The first
  // answer is final: it must be 407, the proxy's demand for credentials, with nothing having
  // reached the server.
  for (;;) {
    Result<probe::HttpGetResponse> answer = ask(request);
    if (answer) {
      if (answer->status != 407 || run.fixture->Count() != 0) return fail("auth");
      break;
    }
    if (!running()) return fail("auth");
    if (!SleepFor(b, kRetryPause)) return fail("auth");
  }

  probe::HttpGetRequest authorised = request;
  authorised.proxy_credentials = probe::ProxyCredentials{std::string(kUser), *password};
  authorised.timeout = kAuthenticatedTimeout;
  authorised.max_body = kMaxBody;
  Result<probe::HttpGetResponse> answer = ask(authorised);
  // The body shows that the reply came from this run's server, and a count of 1 that the request
  // arrived exactly once.
  if (!answer || answer->status != 200 || answer->body != *password || run.fixture->Count() != 1 ||
      !running()) {
    return fail("roundtrip");
  }

  if (!run.core->Stop(b) || running()) return fail("stop");

  // Whatever listens on the port now is not the core: it would answer, and it must not see
  // the password.
  if (probe::LoopbackListenerExists(*port)) return fail("closed");
  // Bypasses `ask`, whose owner check would fail now that the core is gone; the connection attempt
  // itself has to fail.
  if (probe::HttpGet(b, authorised)) return fail("closed");
  // A spent budget would also make that request fail, so the failure counts only while the context
  // is live.
  if (b.Done() || run.fixture->Count() != 1) return fail("closed");
  result.Success = true;
  result.Stage = "closed";
  result.Error.clear();
  return result;
}

std::string SelfTestResultJson(const SelfTestResult& r) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so a pass reads
  // {"engine":"xray","success":true,"stage":"closed"}.
  j["engine"] = r.Engine;
  j["success"] = r.Success;
  j["stage"] = r.Stage;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j.dump();
}

std::string SelfTestDocument(const std::vector<SelfTestResult>& results) {
  nlohmann::ordered_json doc;
  doc["results"] = nlohmann::ordered_json::array();
  // An empty list is not a success, although no result in it failed.
  bool all = !results.empty();
  for (const SelfTestResult& r : results) {
    // Parsed back so that it nests as an object, not as a quoted string.
    doc["results"].push_back(nlohmann::ordered_json::parse(SelfTestResultJson(r)));
    all = all && r.Success;
  }
  doc["schema"] = 1;
  doc["scope"] = "loopback_only";
  doc["success"] = all;
  return doc.dump();
}

namespace {

int RunAll(std::ostream& out, const stdfs::path& engines_dir) {
  std::vector<SelfTestResult> results;
  // Each engine gets a budget of its own, and one failure does not keep the next from running.
  for (std::string_view id : {kXray, kMihomo, kSingBox}) {
    results.push_back(RunSelfTest(Context::Background(), id, engines_dir));
  }
  out << SelfTestDocument(results) << "\n";
  out.flush();
  for (const SelfTestResult& r : results) {
    if (!r.Success) return 1;
  }
  return 0;
}

// Called before any engine starts; on failure a short error document takes the place of the
// results.
bool JoinJob(std::ostream& out) {
  if (platform::OwnChildren()) return true;
  out << R"({"error":"host_lifetime_failed","schema":1})"
      << "\n";
  out.flush();
  return false;
}

}  // namespace

int RunSelfTestVerb(std::ostream& out) {
  if (!JoinJob(out)) return 1;
  Result<stdfs::path> install = platform::InstallDir();
  // Returns 1 without writing a document.
  if (!install) return 1;
  return RunAll(out, EnginesFolder(*install));
}

int RunSelfTestVerb(std::ostream& out, const stdfs::path& engines_dir) {
  if (!JoinJob(out)) return 1;
  return RunAll(out, engines_dir);
}

}  // namespace vantora::engine
