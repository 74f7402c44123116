#include "testing/service/service_test_support.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <thread>

#include "client/runtime/platform/identity/account_map_linux.h"

namespace vantora::service::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string TestUserSid() { return platform::SidForUid(1000).ToString(); }

ServiceInstall::ServiceInstall() {
  const auto copy = [&](const std::filesystem::path& from, const std::string& name) {
    std::filesystem::copy_file(from, install_.path() / name);
    std::filesystem::permissions(install_.path() / name, std::filesystem::perms(0755));
  };
  copy(VANTORA_SERVICE_TESTSERVICE, "vantora-core");
  copy(VANTORA_SERVICE_TESTCHILD, "vantora_service_testchild");
}

void ServiceInstall::WriteOwnerSid(const std::string& text) {
  WriteFile(install_.path() / "owner.sid", text);
}

std::vector<std::string> ServiceInstall::Markers() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("service.") || name == "service-crash-pending.json" ||
        name == "host.token") {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vantora::service::testing
