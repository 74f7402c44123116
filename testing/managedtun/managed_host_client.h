// A test's client of the serving managed start host (vantora-managed-start-host --serve): one
// request at a time through the host's control pipe, the host proven to be that program first,
// with the token it published; the profile its starts are made for; a tunnel begun and followed
// until its start has ended. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/host/pipe_call.h"
#include "client/runtime/host/protocol.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "client/runtime/profile/test_profiles.h"
#include "testing/managedtun/managed_start_host.h"
#include "testing/support/eventually.h"

namespace vantora::managedtun::testing {

class ManagedHostClient {
 public:
  // `program` is the host's image; `token` the token file it publishes.
  ManagedHostClient(std::filesystem::path program, std::filesystem::path token)
      : program_(std::move(program)), token_(std::move(token)) {}

  // One request; the reply (an empty one when the call failed, which the test is told of).
  host::Response Ask(const std::string& method, const std::string& params,
                     const std::string& epoch) const {
    std::string token = fs::TestTempDir::Read(token_);
    if (!token.empty() && token.back() == '\n') token.pop_back();
    const host::PipeTarget target{
        "", platform::PipeServerCheck::LocalSystem(platform::ImageAt(program_))};
    Result<host::Response> reply =
        host::PipeCall(target, token, host::Request{1, "", "t", method, params, epoch, ""},
                       std::chrono::seconds(120));
    EXPECT_TRUE(reply) << method << ": " << reply.error().Text();
    return reply.value_or(host::Response{});
  }

  static nlohmann::json Diagnostic(const host::Response& reply) {
    return nlohmann::json::parse(reply.diagnostic.empty() ? "{}" : reply.diagnostic);
  }

  // The profile the host's starts are made for: the mihomo double's, to `server`.
  static std::string Profile(const std::string& server) {
    nlohmann::ordered_json doc = profile::testing::MihomoHysteria2();
    doc["server"] = {{"host", server}, {"port", kServerPort}};
    doc["healthUrl"] = "https://health.example.com/generate_204";
    doc["tun"] = {{"enabled", true}};
    return doc.dump();
  }

  // Begins a tunnel to `server` under `key` and waits for its start to end; the operation's id.
  std::string BeginCompleted(const std::string& epoch, const std::string& key,
                             const std::string& server) const {
    const host::Response begun =
        Ask("begin_managed_tun",
            R"({"requestKey":")" + key + R"(","profile":)" + Profile(server) + "}", epoch);
    EXPECT_TRUE(begun.ok) << begun.error;
    const std::string id = Diagnostic(begun).value("operationId", "");
    EXPECT_TRUE(vantora::testing::Eventually([&] {
      return Diagnostic(Ask("managed_tun_operation_status", R"({"operationId":")" + id + "\"}",
                            epoch))["callbackFinished"] == true;
    }));
    return id;
  }

  // What the next run's recovery store proves of the operation `key` of the run `epoch`.
  nlohmann::json Proof(const std::string& epoch, const std::string& key,
                       const std::string& later) const {
    const host::Response proof =
        Ask("lookup_managed_tun_recovery",
            R"({"hostEpoch":")" + epoch + R"(","requestKey":")" + key + "\"}", later);
    EXPECT_TRUE(proof.ok) << proof.error;
    return Diagnostic(proof);
  }

 private:
  std::filesystem::path program_;
  std::filesystem::path token_;
};

}  // namespace vantora::managedtun::testing
