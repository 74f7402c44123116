// Test support for the engine cleanup: a real program run from a chosen path (an engine copy, a
// competing application's process), and the engine adapter as the emulated tables hold it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/process/process_query.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/platform/registry/registry.h"
#include "client/runtime/platform/wfp/wfp.h"
#include "client/runtime/vuru/adapter/identity.h"
#include "client/runtime/vuru/adapter/native_adapters.h"
#include "testing/support/eventually.h"

namespace vantora::vuru::testing {

// The program at `path` (/bin/sleep copied there, folders made as needed, when no file is there
// yet) running until the object goes; the process table lists it under that file name and path.
class RunningCopy {
 public:
  explicit RunningCopy(const std::filesystem::path& path) : path_(path) {
    std::filesystem::create_directories(path.parent_path());
    if (!std::filesystem::exists(path)) std::filesystem::copy_file("/bin/sleep", path);
    platform::SpawnOptions options;
    options.exe = path;
    options.argv = {path.string(), "600"};
    Result<platform::Child> child = platform::Spawn(Context::Background(), std::move(options));
    if (!child) throw std::runtime_error("spawn " + path.string() + ": " + child.error().Text());
    child_ = std::move(*child);
    // The process runs the copy once its image reads as the copy.
    const bool started = vantora::testing::Eventually([&] {
      auto process = platform::OpenProcess(child_.Pid());
      auto image = process ? process->ImagePath() : Result<std::filesystem::path>(process.error());
      return image && *image == path_;
    });
    if (!started) throw std::runtime_error("the copy did not start: " + path.string());
  }
  ~RunningCopy() {
    IgnoreError(child_.Terminate());  // gone already when the test ended it
    IgnoreError(platform::Wait(child_, Context::Background()));
  }
  RunningCopy(const RunningCopy&) = delete;
  RunningCopy& operator=(const RunningCopy&) = delete;

  platform::ProcessId Pid() const { return child_.Pid(); }
  const std::filesystem::path& Path() const { return path_; }
  // Whether it was killed, waiting at most `limit` of real time.
  bool Killed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    ScopedContext bounded = WithTimeout(Context::Background(), limit);
    Result<platform::ExitInfo> exit = platform::Wait(child_, bounded.ctx);
    return exit && exit->signal == 9;
  }
  // Whether it still runs (it is not waited for).
  bool Running() const {
    auto process = platform::OpenProcess(child_.Pid());
    return process && process->Running();
  }

 private:
  std::filesystem::path path_;
  platform::Child child_;
};

// A private machine root, a temporary folder with the engine's place in it, and a context.
class EngineMachineTest : public ::testing::Test {
 protected:
  // engines/xray of an installation in the temporary folder.
  std::filesystem::path EngineImage() const { return dir_ / "install" / "engines" / "xray"; }

  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir dir_;
  Context ctx_ = Context::Background();
};

inline constexpr std::string_view kEngineAlias = "VantoraVuru-ui";
inline constexpr uint32_t kEngineIndex = 20;
inline constexpr uint32_t kEthernetIndex = 7;

// The engine adapter as the core leaves it: its alias, the GUID that follows from it, TUN type.
inline platform::net_test::InterfaceSpec EngineAdapter(uint32_t oper_status = platform::kIfOperDown,
                                                       std::string_view alias = kEngineAlias,
                                                       uint32_t index = kEngineIndex) {
  return {.index = index,
          .guid = vuruAdapterGuid(alias),
          .alias = std::string(alias),
          .type = platform::kIfTypePropVirtual,
          .oper_status = oper_status};
}

inline platform::net_test::InterfaceSpec Ethernet() {
  return {.index = kEthernetIndex, .alias = "Ethernet", .description = "Intel(R) Ethernet"};
}

// Sets a value under the interface key of `guid` in the registry stack "Tcpip" or "Tcpip6"
// (Parameters\Interfaces\{GUID} of the service).
inline Status SetInterfaceValue(std::string_view stack, std::string_view guid,
                                std::string_view name, const platform::RegValue& value) {
  std::string upper(guid);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string subkey = "SYSTEM\\CurrentControlSet\\Services\\" + std::string(stack) +
                             "\\Parameters\\Interfaces\\{" + upper + "}";
  auto key = platform::CreateKey(platform::Hive::kLocalMachine, subkey);
  if (!key) return key.error();
  return platform::SetValue(key->key, name, value);
}

// Ethernet with its default route, and the engine adapter (down unless said) with an address, a
// route and a name server left on it, as a core that died leaves them.
inline Status SeedEngineLeftovers(const Context& ctx,
                                  uint32_t engine_status = platform::kIfOperDown) {
  if (Status s = platform::net_test::NetSeed()
                     .Interface(Ethernet())
                     .Interface(EngineAdapter(engine_status))
                     .Address(kEthernetIndex, "192.168.1.10/24")
                     .Address(kEngineIndex, "10.0.0.2/24")
                     .Route({.destination = "0.0.0.0/0",
                             .index = kEthernetIndex,
                             .next_hop = "192.168.1.1"})
                     .Route({.destination = "0.0.0.0/1", .index = kEngineIndex})
                     .Apply(ctx);
      !s) {
    return s;
  }
  return SetInterfaceValue("Tcpip", vuruAdapterGuid(kEngineAlias), "NameServer",
                           platform::RegValue::Sz("10.0.0.1"));
}

// What is left on the engine adapter, as the cleanup for the core at `image` counts it; -1 in
// every count when it cannot be read.
inline vuruAdapterNetwork EngineAdapterLeft(const Context& ctx, const std::filesystem::path& image) {
  Result<platform::InterfaceRow> row = platform::InterfaceByIndex(ctx, kEngineIndex);
  EXPECT_TRUE(row);
  if (!row) return vuruAdapterNetwork{-1, -1, -1};
  vuruNativeAdapters native(image);
  Result<vuruAdapterNetwork> left = native.Network(ctx, *row);
  EXPECT_TRUE(left) << left.error().Text();
  return left.value_or(vuruAdapterNetwork{-1, -1, -1});
}

// Filtering objects as an Xray core in TUN mode leaves them.
inline platform::WfpGuid WfpKey(uint8_t n) {
  platform::WfpGuid key{};
  key[0] = 0x5a;
  key[15] = n;
  return key;
}

inline platform::WfpCondition AppIdCondition(const std::filesystem::path& program) {
  platform::WfpCondition condition;
  condition.field = platform::WfpField::kAppId;
  condition.match = platform::WfpMatch::kEqual;
  condition.blob = platform::WfpAppIdFromFileName(program.native()).value();
  return condition;
}

inline platform::WfpSublayer XraySublayer(uint8_t n, std::string name = "Xray TUN") {
  platform::WfpSublayer sublayer;
  sublayer.key = WfpKey(n);
  sublayer.name = std::move(name);
  sublayer.flags = platform::kWfpFlagPersistent;
  sublayer.weight = 0x100;
  return sublayer;
}

inline platform::WfpFilter XrayFilter(const platform::WfpSublayer& sublayer, std::string name,
                                      uint32_t action,
                                      std::vector<platform::WfpCondition> conditions = {}) {
  platform::WfpFilter filter;
  filter.name = std::move(name);
  filter.layer = platform::kWfpLayerAleAuthConnectV4;
  filter.sublayer = sublayer.key;
  filter.weight = platform::WfpWeight::Uint8(10);
  filter.conditions = std::move(conditions);
  filter.action = action;
  filter.flags = platform::kWfpFlagPersistent;
  return filter;
}

// The sublayer with three of the core's filters, one of them permitting `program`.
inline std::vector<platform::WfpFilter> XrayFilters(const platform::WfpSublayer& sublayer,
                                                    const std::filesystem::path& program) {
  return {XrayFilter(sublayer, "Xray TUN: block DNS", platform::kWfpActionBlock),
          XrayFilter(sublayer, "Xray TUN: permit Xray", platform::kWfpActionPermit,
                     {AppIdCondition(program)}),
          XrayFilter(sublayer, "Xray TUN: permit DHCP", platform::kWfpActionPermit)};
}

// Adds the sublayer and its filters as persistent objects in one session.
inline Status AddWfpObjects(const platform::WfpSublayer& sublayer,
                            const std::vector<platform::WfpFilter>& filters) {
  auto session = platform::WfpSession::Open({.name = "xray core"});
  if (!session) return session.error();
  if (Status s = (*session)->AddSublayer(sublayer); !s) return s;
  for (const platform::WfpFilter& filter : filters) {
    if (auto added = (*session)->AddFilter(filter); !added) return added.error();
  }
  return (*session)->Close();
}

}  // namespace vantora::vuru::testing
