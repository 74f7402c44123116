// Shared by the service integration tests: an install folder holding the service program and
// the host child stand-in, a data folder, and waiting for files the processes write.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "testing/identity/identity_test_support.h"
#include "testing/support/eventually.h"

namespace vantora::service::testing {

// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

using vantora::testing::Eventually;

// A user SID of this machine's shape.
std::string TestUserSid();

// A temporary install folder (0755) with copies of the test service program as "vantora-core"
// and of the host child stand-in beside it, and a ProgramData folder whose "Vantora" is the
// data folder.
class ServiceInstall {
 public:
  ServiceInstall();
  const std::filesystem::path& install() const { return install_.path(); }
  std::filesystem::path program() const { return install_.path() / "vantora-core"; }
  const std::filesystem::path& program_data() const { return program_data_.path(); }
  std::filesystem::path data() const { return program_data_.path() / "Vantora"; }

  void WriteOwnerSid(const std::string& text);
  // The markers among the data folder's names (everything but the logs and the child's notes).
  std::vector<std::string> Markers() const;

 private:
  platform::testing::ScopedTempDir install_;
  platform::testing::ScopedTempDir program_data_;
};

}  // namespace vantora::service::testing
