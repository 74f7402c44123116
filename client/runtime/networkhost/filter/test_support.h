// Test helpers of the filter session code: keys, objects and sessions on the emulated engine
// of a private machine root, and the engine's dump.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/wfp/test_support.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::networkhost::filter::testing {

inline platform::WfpGuid Key(uint16_t n) {
  platform::WfpGuid key{};
  key[0] = 0xab;
  key[14] = static_cast<uint8_t>(n >> 8);
  key[15] = static_cast<uint8_t>(n);
  return key;
}

inline platform::WfpSublayer Sublayer(uint16_t n, uint16_t weight) {
  platform::WfpSublayer sublayer;
  sublayer.key = Key(n);
  sublayer.name = "sublayer " + std::to_string(n);
  sublayer.weight = weight;
  sublayer.flags = platform::kWfpFlagPersistent;
  return sublayer;
}

// A persistent block on the IPv4 connect layer with a 64-bit weight.
inline platform::WfpFilter Rule(uint16_t n, const platform::WfpGuid& sublayer,
                                uint64_t weight = 1) {
  platform::WfpFilter filter;
  filter.key = Key(n);
  filter.name = "rule " + std::to_string(n);
  filter.layer = platform::kWfpLayerAleAuthConnectV4;
  filter.sublayer = sublayer;
  filter.weight = platform::WfpWeight::Uint64(weight);
  filter.action = platform::kWfpActionBlock;
  filter.flags = platform::kWfpFlagPersistent;
  return filter;
}

inline std::unique_ptr<platform::WfpSession> OpenSession(
    const platform::WfpSessionOptions& options = {}) {
  Result<std::unique_ptr<platform::WfpSession>> session = platform::WfpSession::Open(options);
  EXPECT_TRUE(session) << session.error().Text();
  return session ? std::move(*session) : nullptr;
}

inline platform::wfp_test::WfpDump Dump() {
  Result<platform::wfp_test::WfpDump> dump = platform::wfp_test::DumpWfp();
  EXPECT_TRUE(dump) << dump.error().Text();
  return dump ? *dump : platform::wfp_test::WfpDump{};
}

// A fresh machine root for each test.
class EngineTest : public ::testing::Test {
 protected:
  platform::machine_test::TempMachineRoot root_;
};

}  // namespace vantora::networkhost::filter::testing
