// Helpers of the tracked proxy tests: the data folder with the record folders an administrator
// makes, record identifiers and planted record files (the managed tunnel tests' too), the engines
// and health endpoint a tracked connect reaches, and the count of the proxy cores a tracked host
// runs.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "testing/engines/engines_fixture.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"

namespace vantora::host::testing {

// A record identifier: 32 times `c`.
inline std::string Id(char c) { return std::string(32, c); }

// Writes `bytes` as the whole of `p`, as a planted or damaged record file.
inline void WriteFile(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// `parent`/data (0711) holding the record folders `names` (0700; the tracked proxy's two when
// not given), all of this process's account; the data folder's path.
inline std::filesystem::path MakeRecordDataFolder(const std::filesystem::path& parent,
                                                  std::initializer_list<const char*> names = {
                                                      "proxy-closures", "proxy-recovery"}) {
  const std::filesystem::path data = parent / "data";
  std::filesystem::create_directory(data);
  ::chmod(data.c_str(), 0711);
  for (const char* name : names) {
    std::filesystem::create_directory(data / name);
    ::chmod((data / name).c_str(), 0700);
  }
  return data;
}

// On a private loopback: the test engines installed in `engines` and a loopback HTTP server
// whose /health answers 204; nothing when either cannot be made.
inline std::unique_ptr<vantora::testing::HttpServer> StartEnginesAndHealth(
    const std::filesystem::path& engines) {
  vantora::testing::UsePrivateLoopback();
  if (!vantora::testing::InstallTestEngines(engines)) return nullptr;
  auto server = vantora::testing::HttpServer::Start();
  if (!server) return nullptr;
  (*server)->Handle("GET", "/health", [](const vantora::testing::RecordedRequest&) {
    return vantora::testing::Reply::Text(204, "");
  });
  return std::move(*server);
}

// Proxy cores of the tracked host whose data folder is `data`: processes working in its engine
// work folder (the host starts each core there; a core outlives its host only as a leak).
inline int CountTrackedProxyCores(const std::filesystem::path& data) {
  const std::string work = (data / "tracked-proxy-work").string();
  int n = 0;
  std::error_code listed;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", listed)) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd.string().starts_with(work)) ++n;
  }
  return n;
}

}  // namespace vantora::host::testing
