// A writer killed with SIGKILL at every file operation of writing each journal, then one recovery
// run: it either clears everything or stops with the blocker that writer's state calls for, and
// leaves every journal byte for byte as the killed writer left it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/coordinator/filter_absence.h"
#include "client/runtime/networkhost/coordinator/owned_recovery.h"
#include "client/runtime/networkhost/coordinator/test_support.h"
#include "client/runtime/networkhost/dns/errors.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/networkhost/recovery/test_support.h"
#include "client/runtime/platform/machine/test_support.h"

namespace vantora::networkhost::coordinator {
namespace {

using fs::TestTempDir;
using inventory::InterfaceSnapshot;
using recovery::testing::kTunnelID;
using recovery::testing::kUplinkID;

using testing::kAdapterName;
using testing::kTunnelIndex;
using testing::LiveInterface;

// The child's side: the file operation at which it stops, the pipe on which it says so.
int g_stop_at = 0;
int g_ops_seen = 0;
int g_report_fd = -1;

void StepReached() {
  if (++g_ops_seen != g_stop_at) return;
  const char stopped = 's';
  if (::write(g_report_fd, &stopped, 1) != 1) ::_exit(3);
  for (;;) ::pause();  // the parent's SIGKILL ends it here
}

template <typename R, typename... Args>
void CountSteps(std::function<R(Args...)>& op) {
  op = [inner = op](Args... args) -> R {
    StepReached();
    return inner(args...);
  };
}

// Every file operation is a step.
fs::FileOps SteppedOps() {
  fs::FileOps ops = fs::Ops();
  CountSteps(ops.open);
  CountSteps(ops.read);
  CountSteps(ops.write);
  CountSteps(ops.flush);
  CountSteps(ops.chmod);
  CountSteps(ops.close);
  CountSteps(ops.rename_replace);
  CountSteps(ops.publish_noreplace);
  CountSteps(ops.link_create_once);
  CountSteps(ops.remove);
  CountSteps(ops.mkdir);
  CountSteps(ops.delete_probe);
  CountSteps(ops.open_at);
  CountSteps(ops.rename_replace_at);
  CountSteps(ops.publish_noreplace_at);
  CountSteps(ops.link_create_once_at);
  CountSteps(ops.remove_at);
  CountSteps(ops.truncate);
  return ops;
}

// Runs `write` in a child that is killed with SIGKILL at file operation `stop_at`. True when it
// was killed there, false when it finished first.
bool KillWriterAt(int stop_at, const std::function<Status()>& write) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_stop_at = stop_at;
    g_report_fd = fds[1];
    fs::ScopedFileOpsOverride stepped(SteppedOps());
    const char done = write() ? 'd' : 'f';
    ::_exit(::write(fds[1], &done, 1) == 1 ? 0 : 3);
  }
  ::close(fds[1]);
  char said = 0;
  const bool heard = ::read(fds[0], &said, 1) == 1;
  ::close(fds[0]);
  if (heard && said == 's') ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (said == 's') {
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return true;
  }
  EXPECT_EQ(said, 'd') << "the writer failed on its own";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return false;
}

// One data folder: the journals of a managed profile session, written step by step.
struct Folder {
  TestTempDir dir;
  std::filesystem::path route_path = dir / "network.recovery.json";
  std::shared_ptr<recovery::RecoveryJournal> routes =
      recovery::RecoveryJournal::New(route_path).value();
  std::shared_ptr<dns::DNSRecoveryJournal> dns4 =
      dns::NewDNSRecoveryJournal(dir / std::string(dns::kIPv4JournalName)).value();
  std::shared_ptr<filter::TrafficFilterJournal> filter =
      filter::TrafficFilterJournal::New(dir / std::string(filter::kEgressJournalName)).value();

  Status BeginAdapter() {
    auto intent = recovery::beginAdapterIntent(route_path, kAdapterName);
    if (!intent) return intent.error();
    return OkStatus();
  }
  Status BindAdapter() {
    auto intent = recovery::loadAdapterIntent(route_path);
    if (!intent) return intent.error();
    auto bound =
        recovery::checkpointAdapterIntent(Context::Background(), route_path, **intent,
                                          LiveInterface(kTunnelIndex, kTunnelID, kAdapterName));
    if (!bound) return bound.error();
    return OkStatus();
  }
  Status BeginRoutes() { return routes->Begin(recovery::testing::ProfileRecord()); }
  Status BeginDNS() { return dns4->Begin(testing::TunnelDNSRecord(dns::kStageIntent)); }
  Status BeginFilter() {
    filter::TrafficFilterRecoveryRecord record = testing::OwnModeRecord();
    record.scope.transaction_id = recovery::testing::ProfileRecord().id;
    return filter->WriteIntent(record);
  }

  std::map<std::string, std::string> Journals() const {
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.Names()) {
      if (!name.starts_with(".")) files[name] = TestTempDir::Read(dir / name);
    }
    return files;
  }

  // The recovery of a restarted host: the tunnel adapter and its routes are gone, and the
  // vanished adapter left the DNS setting it had before the takeover.
  OwnedNetworkRecoveryResult Recover() const {
    OwnedNetworkRecoveryDependencies deps;
    deps.Lifecycle = ownership::NewNetworkLifecycle();
    deps.Routes = routes;
    deps.RouteRead = std::make_shared<recovery::testing::FixedRouteTable>(
        std::vector<inventory::ExistingRoute>{});
    deps.Interfaces = [](const Context&) {
      return Result<std::vector<InterfaceSnapshot>>({LiveInterface(7, kUplinkID, "Ethernet")});
    };
    deps.DNS = {{std::string(dns::kFamilyIPv4), dns4, std::make_shared<testing::UnreachableDNS>()}};
    deps.InactiveDNS = [](const Context&, const dns::DNSConfiguration& selector) {
      return Result<dns::InactiveDNSSnapshot>(dns::InactiveDNSSnapshot{
          .InterfaceAbsent = true, .ConfigurationPresent = true, .Configuration = selector});
    };
    deps.Filter = filter;
    deps.FilterAbsent = SnapshotDynamicTrafficFilterAbsence;
    return RecoverOwnedNetwork(Context::Background(), deps, /*allowDNSRestore=*/false);
  }
};

TEST(CrashMatrixTest, EveryKilledWriteIsRecoveredOrKeptWhole) {
  platform::machine_test::TempMachineRoot machine;
  struct Kind {
    const char* name;
    // The journals written whole before the writer that is killed.
    std::vector<Status (Folder::*)()> before;
    Status (Folder::*write)();
    // What recovery may stop at, given the step the writer reached.
    std::set<std::string> blockers;
  } kinds[] = {
      // An unbound adapter intent is a creation still in doubt: recovery must wait for it.
      {"adapter intent", {}, &Folder::BeginAdapter, {"route_adapter_recovery_incomplete"}},
      {"adapter binding",
       {&Folder::BeginAdapter},
       &Folder::BindAdapter,
       {"route_adapter_recovery_incomplete"}},
      {"route journal", {&Folder::BeginAdapter, &Folder::BindAdapter}, &Folder::BeginRoutes, {}},
      {"DNS journal",
       {&Folder::BeginAdapter, &Folder::BindAdapter, &Folder::BeginRoutes},
       &Folder::BeginDNS,
       {}},
      {"egress filter journal",
       {&Folder::BeginAdapter, &Folder::BindAdapter, &Folder::BeginRoutes},
       &Folder::BeginFilter,
       {}},
  };
  for (const Kind& kind : kinds) {
    bool killed = true;
    for (int step = 1; killed; ++step) {
      SCOPED_TRACE(::testing::Message() << kind.name << ", killed at file operation " << step);
      Folder folder;
      for (auto prepare : kind.before) ASSERT_TRUE((folder.*prepare)());
      killed = KillWriterAt(step, [&] { return (folder.*kind.write)(); });
      const auto left = folder.Journals();

      OwnedNetworkRecoveryResult result = folder.Recover();
      if (result.status) {
        EXPECT_EQ(result.report.State, "clear");
        EXPECT_TRUE(folder.Journals().empty());
      } else {
        EXPECT_TRUE(kind.blockers.contains(result.report.Blocker))
            << result.report.Blocker << ": " << result.status.error().Text();
        EXPECT_EQ(folder.Journals(), left);
      }
      ASSERT_LT(step, 200) << "the writer never finished";
    }
  }
}

}  // namespace
}  // namespace vantora::networkhost::coordinator
