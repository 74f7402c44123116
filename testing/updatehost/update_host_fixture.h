// Test support for the self-update through the service host program as the desktop reaches it:
// a test install (the client program and its module signed by a certificate the host pins, the
// installation's identity, an interface that notes its start), the machine's image runner and
// the network host's service, the update hosts on a loopback HTTPS server with a CA made here,
// the host program serving with the test's keys and signers, and the per-request client run as
// the signed-in user (a second account). A manifest and installer are published per test; the
// download and the installer can be held until the test lets them go. Needs root, a second
// account and osslsigncode; test-only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/platform/filesec/byte_lock.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/identity/account_map_linux.h"
#include "client/runtime/platform/identity/sessions.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/process/spawn.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/update/backend.h"
#include "client/runtime/update/handoff.h"
#include "client/runtime/update/test_support.h"
#include "client/runtime/update/worker.h"
#include "testing/httpserver/http_server.h"
#include "testing/identity/identity_test_support.h"
#include "testing/pesign/pe_image.h"
#include "testing/support/eventually.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"

#ifndef VANTORA_UPDATE_TEST_HOST
#error "the update test host's path must be defined by the build"
#endif

namespace vantora::update {

namespace stdfs = std::filesystem;
using fs::TestTempDir;
using nlohmann::json;
using vantora::testing::Eventually;
using vantora::testing::HttpsTestServer;
using vantora::testing::Reply;

inline constexpr auto kServeLimit = std::chrono::seconds(60);
// A job that ends waits for the host's polls; generous, a loaded machine never runs it out.
inline constexpr auto kJobLimit = std::chrono::minutes(4);

inline Status MakeFolder(const stdfs::path& path, mode_t mode = 0755) {
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec || ::chmod(path.c_str(), mode) != 0) return Error::WithText("setup", path.string());
  return OkStatus();
}

inline void WriteExecutable(const stdfs::path& path, const std::string& text) {
  TestTempDir::Write(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

class UpdateHostFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    if (!vantora::testing::HaveOsslsigncode()) {
      GTEST_SKIP() << "osslsigncode is not installed (scripts/setup installs it)";
    }
    auto account = platform::testing::EnsureTestAccount();
    if (!account) GTEST_SKIP() << "no second account: " << account.error().Text();
    account_ = *account;
    owner_ = platform::SidForUid(account_.uid).ToString();
    ASSERT_TRUE(platform::SetSessionUser(1, platform::SidForUid(account_.uid)));
    // The machine data folder of this test, for the host and for what the test computes.
    program_data_.emplace("ProgramData", (dir_.path() / "ProgramData").string());

    const stdfs::path root = dir_.path();
    for (const stdfs::path& folder : {install(), data(), root / "keys", root / "host"}) {
      ASSERT_TRUE(MakeFolder(folder));
    }
    ASSERT_TRUE(MakeFolder(user_folder(), 0700));
    ASSERT_EQ(::chown(user_folder().c_str(), account_.uid, account_.gid), 0);

    // The installed copy: the client program and its module signed by the certificate the host
    // pins, the installation's identity, and the interface, which notes that it started (written
    // beside the mark and renamed onto it, so a test that sees the mark reads all of it).
    auto pinned = winsign::MakeSelfSignedSigner(root / "keys", "clients");
    ASSERT_TRUE(pinned);
    for (const auto& [from, name] : {std::pair{VANTORA_CORE_BINARY, "vantora-core"},
                                     std::pair{VANTORA_CORE_MODULE, "vantora-core-verbs.so"}}) {
      stdfs::copy_file(from, install() / name);
      ASSERT_TRUE(winsign::SignDetached(install() / name, pinned->cert_pem, pinned->key_pem));
    }
    TestTempDir::Write(install() / "build-manifest.json",
                       R"({"version":"1.2.3","platform":"windows","arch":"x64","channel":"vuru"})");
    TestTempDir::Write(install() / "owner.sid", owner_);
    WriteExecutable(
        install() / platform::ExecutableName("vantora_client.exe"),
        "#!/bin/sh\n/usr/bin/id -u > '" + (user_folder() / "ui.started.part").string() +
            "' && /bin/mv -f '" + (user_folder() / "ui.started.part").string() + "' '" +
            (user_folder() / "ui.started").string() + "'\n");

    // The machine: its image runner, and the network host's service.
    ASSERT_TRUE(MakeFolder(platform::SystemFolder()));
    stdfs::copy_file(VANTORA_IMAGE_RUNNER_DOUBLE, platform::SystemFolder() / "image-runner");
    ASSERT_TRUE(
        platform::InstallService(kUpdateServiceName, {"Vantora", "\"/x/vantora-core\"", 2}));

    // The update hosts.
    auto server =
        HttpsTestServer::Start({std::string(UpdateHosts()[0]), std::string(UpdateHosts()[1])});
    ASSERT_TRUE(server) << server.error().Text();
    server_.emplace(std::move(*server));
    auto installer_signer = winsign::MakeSelfSignedSigner(root / "keys", "installer");
    ASSERT_TRUE(installer_signer);
    installer_signer_ = *installer_signer;

    json settings = {
        {"clientSigner", pinned->cert_sha256},
        {"caPem", server_->ca.CertificatePem()},
        {"port", server_->server->port()},
        {"installerSigner", installer_signer_.cert_sha256},
        {"keys", json::array({{{"keyId", key_.key_id}, {"publicKey", key_.public_base64}}})}};
    TestTempDir::Write(data() / "update-test-host.json", settings.dump());

    // The client as the desktop runs it: the installed program, as the signed-in user.
    WriteExecutable(client(),
                    "#!/bin/sh\nVANTORA_HOST_TOKEN_FILE='" + token().string() +
                        "' exec /usr/bin/setpriv --reuid=" + std::to_string(account_.uid) +
                        " --regid=" + std::to_string(account_.gid) + " --clear-groups -- '" +
                        (install() / "vantora-core").string() + "' \"$@\" </dev/null\n");
    if (start_host_) StartHost();
  }

  void TearDown() override {
    download_go_->Fire();
    ReleaseInstaller();
    if (host_.state()) {
      IgnoreError(host_.Signal(SIGTERM));
      ScopedContext limit = WithTimeout(Context::Background(), std::chrono::seconds(60));
      if (!platform::Wait(host_, limit.ctx)) {
        IgnoreError(host_.Terminate());
        IgnoreError(platform::Wait(host_, Context::Background()));
      }
    }
  }

  stdfs::path install() const { return dir_.path() / "install"; }
  stdfs::path data() const { return dir_.path() / "ProgramData" / "Vantora"; }
  stdfs::path token() const { return data() / "host.token"; }
  stdfs::path staging() const { return data() / "update-staging"; }
  stdfs::path user_folder() const { return dir_.path() / "user"; }
  stdfs::path client() const { return dir_.path() / "host" / "client"; }
  stdfs::path installer_record() const { return dir_.path() / "installer.record"; }
  stdfs::path installer_hold() const { return dir_.path() / "installer.hold"; }

  // A held installer ends now.
  void ReleaseInstaller() {
    if (installer_lock_ >= 0) ::close(installer_lock_);
    installer_lock_ = -1;
  }

  void StartHost() {
    // The host program copied beside nothing else, as the service's program would be.
    const stdfs::path program = dir_.path() / "host" / "vantora-core";
    stdfs::copy_file(VANTORA_UPDATE_TEST_HOST, program);
    platform::SpawnOptions options;
    options.exe = program;
    options.argv = {program.string(), token().string(), install().string()};
    options.environment_overrides = {{"VANTORA_PIPE_USER_SID", owner_}};
    options.stdin_mode = platform::StdinMode::kPipe;
    options.stdout_spec = {platform::OutputMode::kAppend, dir_.path() / "host.out"};
    options.stderr_spec = {platform::OutputMode::kAppend, dir_.path() / "host.err"};
    auto child = platform::Spawn(Context::Background(), std::move(options));
    ASSERT_TRUE(child) << child.error().Text();
    host_ = std::move(*child);
    ASSERT_TRUE(Eventually([&] { return stdfs::exists(token()); }, kServeLimit)) << HostLog();
  }

  std::string HostLog() const { return TestTempDir::Read(dir_.path() / "host.err"); }

  // The reply of the per-request client for `method`.
  json Request(const std::string& method) {
    auto ran =
        platform::machine_test::RunProgram(client(), {client().string(), "--request", method});
    json reply = json::parse(ran.out, nullptr, false);
    EXPECT_TRUE(reply.is_object())
        << "exit " << ran.exit_code << ": " << ran.out << ran.err << HostLog();
    return reply.is_object() ? reply : json::object();
  }

  // Publishes a manifest offering 1.2.4 and its installer, signed by `signer`; the installer
  // installs 1.2.4 and ends with `exit_code`. A held download waits for download_go_; a held
  // installer runs until ReleaseInstaller.
  void Publish(const winsign::Signer& signer, int exit_code = 0, bool hold = false,
               bool hold_installer = false) {
    if (!hold) download_go_->Fire();
    std::string instructions = "\nrecord=" + installer_record().string() +
                               "\ninstall=" + install().string() +
                               "\nversion=1.2.4\nexit=" + std::to_string(exit_code) + "\n";
    if (hold_installer) {
      TestTempDir::Write(installer_hold(), "");
      ASSERT_EQ(::chmod(installer_hold().c_str(), 0644), 0);
      installer_lock_ = ::open(installer_hold().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(installer_lock_, 0);
      ASSERT_EQ(::flock(installer_lock_, LOCK_EX), 0);
      instructions += "hold=" + installer_hold().string() + "\n";
    }
    const stdfs::path image = dir_.path() / "published.exe";
    Status s = vantora::testing::WriteSignedImage(image, signer, instructions);
    ASSERT_TRUE(s) << s.error().Text();
    const std::string bytes = TestTempDir::Read(image);
    auto payload = testing::ValidPayload(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    payload["size"] = bytes.size();
    payload["sha256"] = crypto::HexEncode(crypto::Sha256(bytes));
    payload_sha_ = crypto::HexEncode(crypto::Sha256(payload.dump()));
    server_->server->Handle("GET", "/client/windows/updates/v1/vuru.json",
                            Reply::Text(200, testing::Envelope(key_, payload), "application/json"));
    // The installer's answer waits until the test lets it go, so the job can be seen at work.
    server_->server->Handle("GET", "/client/windows/setup.exe",
                            [bytes, reached = download_reached_, go = download_go_](
                                const vantora::testing::RecordedRequest&, const Context& ctx) {
                              reached->Fire();
                              IgnoreError(go->Wait(ctx));
                              return Reply::Text(200, bytes, "application/octet-stream");
                            });
  }

  // The download of the installer has begun, and is held there.
  void AwaitDownload() {
    ScopedContext limit = WithTimeout(Context::Background(), kJobLimit);
    ASSERT_TRUE(download_reached_->Wait(limit.ctx)) << HostLog();
  }

  // Polls update.status through the client until the job is no longer busy.
  json Settled() {
    json reply;
    EXPECT_TRUE(Eventually(
        [&] {
          reply = Request("update.status");
          const std::string state = reply.value("state", "");
          return state != "checking_manifest" && state != "downloading" && state != "verifying" &&
                 state != "installing" && state != "restarting_ui";
        },
        kJobLimit))
        << reply.dump() << HostLog();
    return reply;
  }

  // The worker holds worker.lock for its whole life: once the test can take it, the worker has
  // ended (or never started).
  void WaitForTheWorker() {
    EXPECT_TRUE(Eventually(
        [&] { return static_cast<bool>(platform::LockByte0Exclusive(staging() / "worker.lock")); },
        kJobLimit));
  }

  std::vector<std::string> Events() const { return testing::LogEvents(staging() / "update.log"); }

  // The events once `last` has been logged: a job publishes its end in the state first and logs
  // it after, so a test that saw the state may still be ahead of the log.
  std::vector<std::string> EventsEndingWith(std::string_view last) const {
    std::vector<std::string> events;
    EXPECT_TRUE(Eventually(
        [&] {
          events = Events();
          return !events.empty() && events.back() == last;
        },
        kJobLimit))
        << "the update log never ended with " << last;
    return events;
  }

  platform::machine_test::TempMachineRoot machine_;
  platform::testing::ScopedTempDir dir_;
  std::optional<vantora::testing::ScopedEnv> program_data_;
  platform::testing::Account account_{};
  std::string owner_;
  std::optional<HttpsTestServer> server_;
  winsign::Signer installer_signer_;
  testing::ManifestKey key_ = testing::MakeManifestKey("release-2026-1");
  std::string payload_sha_;
  // A held download has begun (reached) and goes on once the test lets it (go).
  std::shared_ptr<DoneSignal> download_reached_ = std::make_shared<DoneSignal>();
  std::shared_ptr<DoneSignal> download_go_ = std::make_shared<DoneSignal>();
  platform::Child host_;
  int installer_lock_ = -1;
  // A test that only needs the install, the machine and the backend leaves the host out.
  bool start_host_ = true;
};

}  // namespace vantora::update
