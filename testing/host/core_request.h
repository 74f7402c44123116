// Test support: one request to the test service host through the signed core program run as the
// test account (`vantora-core --request <method>`), as the desktop sends it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "client/runtime/platform/process/run_bounded.h"
#include "ui/testing/test_service_host.h"

namespace vantora::host::testing {

// The reply, `params` on the program's standard input and `epoch` (the host's, once asked; the
// session methods require it) in its environment; a test failure and null when the program could
// not be run or printed no JSON object.
inline nlohmann::json CoreRequest(const ui::testing::TestServiceHost& host, std::string_view method,
                                  std::string_view params = "", std::string_view epoch = "") {
  platform::SpawnOptions o;
  o.exe = host.core_command();
  o.argv = {o.exe.string(), "--request", std::string(method)};
  o.environment_overrides["VANTORA_HOST_TOKEN_FILE"] = host.token_file().string();
  if (!epoch.empty()) o.environment_overrides["VANTORA_HOST_EPOCH"] = std::string(epoch);
  o.stdin_mode = platform::StdinMode::kBytes;
  o.stdin_bytes = std::string(params);
  Result<platform::BoundedRun> run =
      platform::RunBounded(Context::Background(), o, std::chrono::seconds(300));
  EXPECT_TRUE(run) << run.error().Text();
  if (!run) return nullptr;
  nlohmann::json reply = nlohmann::json::parse(run->stdout_text, nullptr, false);
  EXPECT_TRUE(reply.is_object()) << method << ": " << run->stdout_text << run->stderr_text;
  return reply;
}

}  // namespace vantora::host::testing
