// Helpers of the control server tests: a private machine root with a pipe user, a server serving
// the control pipe on a thread of its own, raw clients that speak bytes to the control pipe, and
// a capture of standard error.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "client/runtime/host/pipe_listener.h"
#include "client/runtime/host/protocol.h"
#include "client/runtime/host/server.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/pipe/pipe_client.h"
#include "testing/host/admitting_listener.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/scoped_env.h"

namespace vantora::host::testing {

using vantora::testing::ScopedEnv;

// The SID a local-system host grants its pipe and token to in these tests.
inline std::string PipeUserSid() { return platform::SidForUid(4242).ToString(); }

// A fresh machine root (so the control pipe name is private to the test) and the pipe user.
class HostFixtureEnv {
 public:
  HostFixtureEnv() : pipe_user_("VANTORA_PIPE_USER_SID", PipeUserSid()) {}
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  platform::testing::ScopedMachineRoot root_;
  ScopedEnv pipe_user_;
};

// Profiles for the tests: any JSON object; "tun": {"enabled": true} makes it a TUN profile.
inline ProfileCodec JsonObjectCodec() {
  ProfileCodec codec;
  codec.Parse = [](std::string_view doc) -> Result<Profile> {
    nlohmann::json j = nlohmann::json::parse(doc, nullptr, false);
    if (!j.is_object()) return Error("invalid_profile");
    Profile p;
    p.document = std::string(doc);
    p.tun_enabled = j.contains("tun") && j["tun"].value("enabled", false);
    return p;
  };
  codec.Compile = [](const Profile&) { return OkStatus(); };
  return codec;
}

// A well-formed identifier (32 lower-case hexadecimal characters) made from `n`: request keys,
// operation ids and epochs of the tests.
inline std::string HexId(int n) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "%032x", n);
  return hex;
}

inline const std::string kToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A server on the control pipe with kToken, serving on its own thread until the harness ends.
class Harness {
 public:
  explicit Harness(Controller controller, ServerOptions options = {}) {
    std::shared_ptr<Listener> listener = NewAdmittingPipeListener().value();
    Result<std::unique_ptr<Server>> built =
        Server::NewWithController(kToken, listener, std::move(controller), std::move(options));
    if (!built) ADD_FAILURE() << built.error().Text();
    server_ = std::move(built.value());
    serve_ = std::thread([this] { served_ = server_->Serve(); });
  }
  ~Harness() {
    // Tests that look at the close result call Close themselves; later calls only repeat it.
    IgnoreError(server_->Close());
    serve_.join();
    EXPECT_TRUE(served_) << served_.error().Text();
  }
  Server& server() { return *server_; }
  const std::string& epoch() const { return server_->HostEpoch(); }
  Request Req(std::string method, std::string params = "", std::string epoch = "") const {
    return Request{1, kToken, "t1", std::move(method), std::move(params), std::move(epoch), ""};
  }

 private:
  std::unique_ptr<Server> server_;
  std::thread serve_;
  Status served_;
};

// A client of the control pipe in this process, checked to be served by this process.
inline Result<platform::PipeClient> OpenControlPipe() {
  return platform::OpenPipe(kControlPipeName, platform::PipeServerCheck::SameUser(platform::ImageAt(
                                                  platform::SelfExecutablePath().value())));
}

// Writes `bytes` and reads until the server closes; the reply text (empty when none came).
inline std::string RawExchange(std::string_view bytes) {
  Result<platform::PipeClient> client = OpenControlPipe();
  if (!client) return "open failed: " + client.error().Text();
  ScopedContext ctx = WithTimeout(Context::Background(), std::chrono::seconds(20));
  if (Status s = client->Write(ctx.ctx, bytes); !s) return "write failed: " + s.error().Text();
  std::string out;
  char buffer[4096];
  for (;;) {
    Result<size_t> n = client->Read(ctx.ctx, buffer);
    if (!n) break;
    out.append(buffer, *n);
  }
  return out;
}

// Sends one request (with a line feed) and returns the reply line without its line feed.
inline std::string Call(const Request& request) {
  std::string reply = RawExchange(EncodeRequest(request).value() + "\n");
  if (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

// Redirects standard error into a file until Take().
class StderrCapture {
 public:
  StderrCapture() {
    char name[] = "/tmp/vantora-stderr-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }
  std::string Take() {
    Restore();
    std::string text;
    char buffer[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
};

}  // namespace vantora::host::testing
