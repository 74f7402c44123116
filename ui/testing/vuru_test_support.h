// Test support for the transport tests: a private folder with the token file, the fake core's
// script and its call records, and a blocking wait for one request.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <QCoreApplication>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/support/scoped_env.h"
#include "ui/testing/qt_wait.h"
#include "ui/vuruipc/native_vuru_vpn_transport.h"

namespace vantora::ui::vuru::testing {

using vantora::testing::ScopedEnv;

inline QString Q(const char* utf8) { return QString::fromUtf8(utf8); }

class CoreFixture {
 public:
  CoreFixture() { fs::TestTempDir::Write(token(), "token"); }

  std::filesystem::path token() const { return dir_ / "host.token"; }
  const fs::TestTempDir& dir() const { return dir_; }

  void Script(const nlohmann::json& script) const {
    fs::TestTempDir::Write(dir_ / "fake-core.json", script.dump());
  }

  // One record per run of the fake core, in start order.
  std::vector<nlohmann::json> Calls(const char* file = "calls.jsonl") const {
    std::vector<nlohmann::json> calls;
    std::ifstream in(dir_ / file);
    std::string line;
    while (std::getline(in, line)) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  static QString CoreProgram() {
    return QString::fromUtf8(VANTORA_TEST_BINARY_DIR "/ui/vuru/vantora_ui_fake_core");
  }

  NativeVuruVpnTransport::Options Options() const {
    NativeVuruVpnTransport::Options o;
    o.core_executable = CoreProgram();
    o.token_file = QString::fromStdString(token().string());
    // Never the machine's own service tool.
    o.sc_program = QString::fromStdString((dir_ / "no-such-sc").string());
    o.token_polls = 3;
    o.token_poll_interval = std::chrono::milliseconds(20);
    return o;
  }

 private:
  fs::TestTempDir dir_;
};

inline VuruReplyResult Call(VuruVpnTransport& transport, const QString& method,
                            RequestOptions options = {}) {
  std::optional<VuruReplyResult> result;
  transport.Request(method, options, [&](VuruReplyResult r) { result = std::move(r); });
  if (!ui::testing::WaitUntil([&] { return result.has_value(); }, 60000)) {
    return std::unexpected(VuruVpnException{"test_wait_expired", std::nullopt, std::nullopt});
  }
  return *result;
}

}  // namespace vantora::ui::vuru::testing
