// Test support for the Xray engine: an engines folder holding the Xray TUN double with a build
// record that matches the pinned build, the double's instructions, and doubles of the crash
// protection, the network cleanup and the probe round.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/vuru/engine/xray.h"
#include "client/runtime/vuru/engine/xray_pin.h"
#include "client/runtime/vuru/prepare/config_test_support.h"

namespace vantora::vuru::testing {

namespace stdfs = std::filesystem;

inline std::string FileText(const stdfs::path& path) { return fs::TestTempDir::Read(path); }

inline void WriteText(const stdfs::path& path, std::string_view text) {
  fs::TestTempDir::Write(path, text);
}

// The engines folder: the double copied in as the Xray executable with its build record.
inline void InstallXrayDouble(const stdfs::path& engines,
                              std::string_view revision = kVuruXrayRevision) {
  stdfs::create_directories(engines);
  const stdfs::path exe = engines / "xray";
  stdfs::copy_file(VANTORA_XRAY_TUN_DOUBLE, exe, stdfs::copy_options::overwrite_existing);
  stdfs::permissions(exe, stdfs::perms(0755));
  const std::string digest = crypto::HexEncode(crypto::Sha256(FileText(exe)));
  nlohmann::json record = {
      {"id", "xray"}, {"sha256", digest}, {"version", kVuruXrayVersion}, {"revision", revision}};
  WriteText(engines / "xray.build.json", record.dump());
}

class ProtectionDouble final : public VuruEngineProtection {
 public:
  explicit ProtectionDouble(bool strict) : strict_(strict) {}
  std::optional<bool> Required() const override { return strict_; }
  bool Active() const override { return true; }
  Status CloseOverlay(const Context&) override {
    ++overlay_closes;
    if (overlay_error) return *overlay_error;
    return OkStatus();
  }
  Status PermitWithCoexistence(const Context&, const VuruPermitRequest& request) override {
    std::lock_guard lock(mu);
    permits.push_back(request);
    return OkStatus();
  }
  std::vector<VuruPermitRequest> Permits() {
    std::lock_guard lock(mu);
    return permits;
  }

  std::atomic<int> overlay_closes{0};
  // What the overlay's close answers; success when unset.
  std::optional<Error> overlay_error;
  std::mutex mu;
  std::vector<VuruPermitRequest> permits;

 private:
  bool strict_;
};

// Stands in for the network cleanup: takes every engine adapter (and what hangs on it) out of the
// emulated tables, as the real cleanup clears a killed core's adapter; the check always passes,
// leaving the verdict to the engine's own look at the tables.
class CleanupDouble final : public VuruEngineCleanup {
 public:
  Status cleanResources(const Context& ctx, std::string_view, const stdfs::path&, bool) override {
    ++cleans;
    Result<nlohmann::json> dump = platform::DumpNet(ctx);
    if (!dump) return dump.error();
    std::vector<uint32_t> engine_indexes;
    nlohmann::json interfaces = nlohmann::json::array();
    for (const nlohmann::json& row : dump->value("interfaces", nlohmann::json::array())) {
      if (row.value("alias", "").starts_with("VantoraVuru-")) {
        engine_indexes.push_back(row.value("index", 0u));
      } else {
        interfaces.push_back(row);
      }
    }
    auto keep = [&](const nlohmann::json& rows) {
      nlohmann::json kept = nlohmann::json::array();
      for (const nlohmann::json& row : rows) {
        if (std::ranges::find(engine_indexes, row.value("index", 0u)) == engine_indexes.end()) {
          kept.push_back(row);
        }
      }
      return kept;
    };
    return platform::SeedNet(
        ctx, {{"interfaces", interfaces},
              {"addresses", keep(dump->value("addresses", nlohmann::json::array()))},
              {"routes", keep(dump->value("routes", nlohmann::json::array()))}});
  }
  Status retirementCheck(const Context&, std::string_view, const stdfs::path&) override {
    return OkStatus();
  }
  std::atomic<int> cleans{0};
};

// An engine for the base test configuration; a test failure and nothing when it cannot be made.
inline std::shared_ptr<VuruXray> NewTestEngine(const stdfs::path& engines, const stdfs::path& work,
                                               const stdfs::path& marker,
                                               std::shared_ptr<VuruEngineProtection> protection) {
  Result<std::shared_ptr<VuruXray>> engine =
      newVuruXrayEngine(BaseConfig().dump(), engines, work, marker, std::move(protection));
  if (!engine) {
    ADD_FAILURE() << engine.error().Text();
    return nullptr;
  }
  return *engine;
}

// Runs `work` on a thread while moving `clock` on by 50 ms whenever something waits on it; the
// result once it returns.
template <class T>
T WithTicking(ManualClock& clock, std::function<T()> work,
              std::function<void(std::chrono::milliseconds)> at = nullptr) {
  std::future<T> result = std::async(std::launch::async, std::move(work));
  std::chrono::milliseconds elapsed{0};
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (!clock.WaitForTimers(1, std::chrono::milliseconds(20))) continue;
    clock.Advance(std::chrono::milliseconds(50));
    elapsed += std::chrono::milliseconds(50);
    if (at) at(elapsed);
  }
  return result.get();
}

}  // namespace vantora::vuru::testing
