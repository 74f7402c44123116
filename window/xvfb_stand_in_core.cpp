// A stand-in for `vantora-core --request <method>` with a session that lasts between calls, for
// the window program under a real X server. Its files lie beside the token file named by
// VANTORA_HOST_TOKEN_FILE: `session` holds "connected" once a connect has finished (absent:
// idle), `calls.log` gets one line per method asked, and a connect answers only once the test
// has created `release-connect`, so the test sees the connecting state for as long as it needs.
// While `protect` exists the session reports its protection holding the traffic (as after the
// engine broke down under strict mode) until the protection is released. While `error` exists
// the session reports a failed connection with the code the file holds, until the next stop or
// connect. While `report` exists a support report is saved at the path it holds (the test puts the
// file there); without it the host cannot make one. While `since` exists a connected session
// reports the RFC 3339 time it holds as the time it connected. While `refuse-connect` exists a
// connect is refused at once with the message it holds, and the session stays as it was.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "client/runtime/internal/timefmt/timefmt.h"

namespace {

constexpr char kIdle[] = R"({"ok":true,"diagnostic":{"state":"idle"}})";
constexpr char kProtected[] =
    R"({"ok":true,"diagnostic":{"state":"protected","protectionActive":true,"strictMode":true,)"
    R"("sessionId":"xvfb-1"}})";
// Bounds the wait for the test's release; a test that never releases fails on its own limits.
constexpr auto kReleaseLimit = std::chrono::seconds(90);

// A healthy session, checked just now as the host's health watch reports it.
std::string Connected(const std::filesystem::path& dir) {
  const std::string checked = vantora::timefmt::FormatRFC3339(std::chrono::system_clock::now());
  std::string since;
  if (std::ifstream in(dir / "since"); in && std::getline(in, since)) {
    since = R"(,"connectedSince":")" + since + R"(")";
  }
  return std::string(R"({"ok":true,"diagnostic":{"state":"connected","healthy":true,)") +
         R"("sessionId":"xvfb-1","pingMs":12,"checkedAt":")" + checked + R"(")" + since + "}}";
}

std::string Reply(const std::filesystem::path& dir, const std::string& method) {
  const std::filesystem::path session = dir / "session";
  const std::filesystem::path protect = dir / "protect";
  std::error_code ignored;
  if (method == "host_identity") return R"({"ok":true,"hostEpoch":"xvfb-host"})";
  if (method == "vuru_vpn_status") {
    if (std::filesystem::exists(protect)) return kProtected;
    if (std::filesystem::exists(dir / "error")) {
      std::ifstream in(dir / "error");
      std::string code;
      std::getline(in, code);
      return R"({"ok":true,"diagnostic":{"state":"error","sessionId":"xvfb-1","errorCode":")" +
             code + R"("}})";
    }
    return std::filesystem::exists(session) ? Connected(dir) : kIdle;
  }
  if (method == "connect_vuru_vpn" && std::filesystem::exists(dir / "refuse-connect")) {
    std::ifstream in(dir / "refuse-connect");
    std::string message;
    std::getline(in, message);
    return R"({"ok":false,"errorCode":"vuru_xvfb_refused","errorMessage":")" + message + R"("})";
  }
  if (method == "connect_vuru_vpn") {
    // The test's file appears from another process: polled, within the bound.
    const auto deadline = std::chrono::steady_clock::now() + kReleaseLimit;
    while (!std::filesystem::exists(dir / "release-connect")) {
      if (std::chrono::steady_clock::now() > deadline) {
        return R"({"ok":false,"errorCode":"vuru_connect_timeout"})";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove(protect, ignored);
    std::filesystem::remove(dir / "error", ignored);
    std::ofstream(session) << "connected\n";
    return Connected(dir);
  }
  if (method == "stop_vuru_vpn" || method == "release_vuru_protection") {
    std::filesystem::remove(session, ignored);
    std::filesystem::remove(protect, ignored);
    std::filesystem::remove(dir / "error", ignored);
    return kIdle;
  }
  if (method == "save_vuru_report") {
    std::ifstream in(dir / "report");
    std::string path;
    if (!in || !std::getline(in, path)) {
      return R"({"ok":false,"errorCode":"create_report_file_failed"})";
    }
    std::string quoted;
    for (char c : path) quoted += (c == '"' || c == '\\') ? std::string{'\\', c} : std::string{c};
    return R"({"ok":true,"diagnostic":{"zipPath":")" + quoted + R"("}})";
  }
  return R"({"ok":true})";
}

}  // namespace

int main(int argc, char** argv) {
  const char* token = std::getenv("VANTORA_HOST_TOKEN_FILE");
  if (token == nullptr || argc < 3 || std::string(argv[1]) != "--request") return 3;
  const std::filesystem::path dir = std::filesystem::path(token).parent_path();
  const std::string method = argv[2];
  // The request's parameters are read and not needed.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::ofstream(dir / "calls.log", std::ios::app) << method << "\n";
  const std::string reply = Reply(dir, method);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
  return reply.find(R"("ok":false)") == std::string::npos ? 0 : 1;
}
