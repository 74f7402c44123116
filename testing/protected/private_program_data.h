// A private ProgramData for one test: a folder of its own, owned by root and open to nobody else
// for writing, that the ProgramData variable names while the object lives, with the service data
// folder "Vantora" made in it. Two test runs at once never share one.
#pragma once

#include <filesystem>

#include "testing/identity/identity_test_support.h"
#include "testing/support/scoped_env.h"

namespace vantora::protecteddeploy::testing {

class PrivateProgramData {
 public:
  explicit PrivateProgramData(std::filesystem::perms data_mode = std::filesystem::perms(0700)) {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directory(data());
    std::filesystem::permissions(data(), data_mode);
  }
  const std::filesystem::path& program_data() const { return dir_.path(); }
  std::filesystem::path data() const { return dir_.path() / "Vantora"; }

 private:
  platform::testing::ScopedTempDir dir_;
  vantora::testing::ScopedEnv env_{"ProgramData", dir_.path().string()};
};

}  // namespace vantora::protecteddeploy::testing
