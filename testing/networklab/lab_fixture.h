// The network labs' test fixture: a private machine root whose IP helper runs on the kernel's
// tables of a network namespace of the test's own (entered by the calling thread), an engines
// folder with the engine doubles, where the mihomo double brings a real tun link up in that
// namespace and records that it ran, and a route journal path in a folder of the test's own.
// Everything the labs make lives and dies in the namespace; nothing is shared with another run.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/networkhost/recovery/adapter_intent.h"
#include "client/runtime/platform/iphelper/netns_test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/engines/engines_fixture.h"

namespace vantora::networklab_test {

class LabNamespace {
 public:
  // Throws when the namespace or the engines cannot be made.
  explicit LabNamespace(nlohmann::json double_settings = nlohmann::json::object()) {
    ns_ = std::make_unique<platform::net_test::TestNamespace>();
    std::filesystem::create_directories(engines_);
    std::filesystem::create_directories(records_);
    std::filesystem::create_directories(journal_.parent_path());
    if (!vantora::testing::InstallTestEngines(engines_).has_value()) {
      throw std::runtime_error("cannot install the engine doubles");
    }
    double_settings["machine_root"] = root_.path().string();
    double_settings["record_dir"] = records_.string();
    std::ofstream(engines_ / "mihomo.double.json") << double_settings.dump();
  }

  const std::filesystem::path& engines() const { return engines_; }
  const std::filesystem::path& journal() const { return journal_; }
  std::filesystem::path adapter_journal() const {
    return networkhost::recovery::AdapterIntentPath(journal_);
  }
  const std::filesystem::path& folder() const { return dir_.path(); }
  platform::net_test::TestNamespace& ns() { return *ns_; }

  // The lab links of the namespace ("VNL…"), by name.
  std::vector<std::string> LabLinks() const {
    std::vector<std::string> out;
    std::istringstream lines(ns_->Ip("-o link show"));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(": VNL");
      if (at == std::string::npos) continue;
      const size_t end = line.find_first_of(":@", at + 2);
      out.push_back(line.substr(at + 2, end - at - 2));
    }
    return out;
  }
  // The routes of the main table to the lab destination.
  std::string LabRoutes() const { return ns_->Ip("-4 route show 198.18.255.254/32"); }
  bool EngineRan() const { return std::filesystem::exists(records_ / "pid"); }

 private:
  platform::machine_test::TempMachineRoot root_;
  std::unique_ptr<platform::net_test::TestNamespace> ns_;
  fs::TestTempDir dir_;
  std::filesystem::path engines_ = dir_.path() / "engines";
  std::filesystem::path records_ = dir_.path() / "double-records";
  std::filesystem::path journal_ = dir_.path() / "lab" / "recovery.json";
};

}  // namespace vantora::networklab_test
