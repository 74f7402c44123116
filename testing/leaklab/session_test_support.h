// Test support shared by the lab's whole-session tests: probes from an ordinary program to the far
// host, the end of a host process, the filter store's size and the end of a followed session.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/runtime/platform/wfp/test_support.h"
#include "testing/support/eventually.h"
#include "testing/leaklab/far_side.h"
#include "testing/leaklab/lab.h"
#include "testing/leaklab/mirror_follower.h"

namespace vantora::testing::leaklab {

// The account of the ordinary programs of the session tests.
inline constexpr uint32_t kSessionUserUid = 4242;

// A probe from the ordinary program `app` in "machine" to the far host: UDP to its echo, TCP to
// its port 443.
inline ProbeResult ProbeFar(LeakLab& lab, const std::filesystem::path& app,
                            const std::string& protocol) {
  return lab.Run(app, kSessionUserUid, {protocol, kFarAddress, protocol == "tcp" ? "443" : "7"});
}

inline bool ProcessGone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The filters the store holds now.
inline size_t StoreFilters() {
  Result<platform::wfp_test::WfpDump> dump = platform::wfp_test::DumpWfp();
  EXPECT_TRUE(dump) << dump.error().Text();
  return dump ? dump->filters.size() : 0;
}

// A program that keeps sending to the far host's echo until it is killed; the leak counter then
// speaks for every moment it runs.
inline LabProcess StartFarStream(LeakLab& lab, const std::filesystem::path& app) {
  LabProcess stream = lab.Start(app, {"udp-stream", kFarAddress, std::to_string(kEchoPort)});
  EXPECT_EQ(stream.Line(), "sending");
  return stream;
}

// Kills the host (SIGKILL, no stop); the kill-on-close job takes its engine, when one started,
// and the engine's tunnel down with it.
inline void KillHostAndEngine(LabProcess& host, std::optional<pid_t> engine) {
  host.Kill();
  if (engine) {
    ASSERT_TRUE(Eventually([&] { return ProcessGone(*engine); }, std::chrono::seconds(20)));
  }
}

// Neither a TCP nor a UDP probe from `app` to the far host gets out of "machine".
inline void ExpectFarRefused(LeakLab& lab, const std::filesystem::path& app) {
  for (const char* protocol : {"tcp", "udp"}) {
    const ProbeResult probe = ProbeFar(lab, app, protocol);
    EXPECT_EQ(probe.exit_code, kProbeRefusedLocally) << probe.output;
  }
}

// Ends a followed session: the host first, then the follower, which must not have failed on the
// way.
inline void EndFollowedSession(LabProcess& host, std::unique_ptr<MirrorFollower>& follower) {
  host = LabProcess();
  if (follower) {
    EXPECT_EQ(follower->FirstFailure(), std::nullopt);
  }
  follower.reset();
}

}  // namespace vantora::testing::leaklab
