// The packet lab's reading of the engine's log stream against a scripted controller on loopback:
// the handshake it accepts, the frames it takes and refuses, and the log line it waits for.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/managedtun/lab/packet_lab.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::managedtun::lab {
namespace {

// A controller that answers one connection's handshake (with the right accept value unless told
// otherwise) and then writes `frames`. It keeps the request head it received.
class ScriptedController {
 public:
  ScriptedController(std::string frames, bool wrong_accept) {
    auto listener = platform::net::ListenLoopback(0);
    port_ = listener->port;
    thread_ = std::thread([this, frames = std::move(frames), wrong_accept,
                           l = std::move(*listener)]() mutable {
      auto client = platform::net::Accept(Context::Background(), l);
      if (!client) return;
      const int fd = client->native();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // plain blocking reads here
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
      {
        std::lock_guard lock(mu_);
        received_ = head;
      }
      if (head.find("Sec-WebSocket-Key: ") == std::string::npos) return;
      const size_t at = head.find("Sec-WebSocket-Key: ") + 19;
      const std::string key = head.substr(at, head.find("\r\n", at) - at);
      const crypto::Sha1Digest digest =
          crypto::Sha1(key + (wrong_accept ? "x" : "") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
      const std::string reply =
          "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " +
          crypto::Base64Encode(crypto::ByteView(digest.data(), digest.size())) + "\r\n\r\n" +
          frames;
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      // Held open until the reader has what it needs.
      while (::read(fd, &c, 1) == 1) {
      }
    });
  }
  ~ScriptedController() {
    if (thread_.joinable()) thread_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // What reached it; complete once the thread has ended.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  int port_ = 0;
  std::mutex mu_;
  std::string received_;
  std::thread thread_;
};

const platform::ProcessId kSelf = static_cast<platform::ProcessId>(::getpid());

std::string Frame(uint8_t first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  return f + std::string(payload);
}

TEST(PacketLabLogStreamTest, FramesAreTakenOrRefusedByTheirKindAndSize) {
  struct Case {
    std::string name;
    std::string frames;
    bool wrong_accept;
    std::string payload;  // what the first read gives
    std::string error;    // or the error it gives
  };
  const std::string largest(kLabMaxFrame, 'a');
  const std::vector<Case> cases = {
      {"text", Frame(0x81, "hello"), false, "hello", ""},
      {"largest", Frame(0x81, largest), false, largest, ""},
      {"one byte more", Frame(0x81, largest + "a"), false, "", "lab_controller_frame_too_large"},
      {"close", Frame(0x88, ""), false, "", "lab_controller_frame_invalid"},
      {"ping", Frame(0x89, ""), false, "", "lab_controller_frame_invalid"},
      {"fragment", Frame(0x01, "hel"), false, "", "lab_controller_frame_invalid"},
      {"masked", std::string("\x81\x85", 2) + "abcd" + "hello", false, "",
       "lab_controller_frame_invalid"},
      {"wrong accept", Frame(0x81, "hello"), true, "", "lab_controller_handshake_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedController controller(c.frames, c.wrong_accept);
    ScopedContext ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
    Result<std::string> got = [&]() -> Result<std::string> {
      Result<LabLogStream> stream = openLabLogs(ctx.ctx, controller.address(), "secret", kSelf);
      if (!stream) return stream.error();
      return readLabTextFrame(ctx.ctx, *stream,
                              std::chrono::steady_clock::now() + std::chrono::seconds(30));
    }();
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.payload);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// The controller's port was free a moment before the engine took it: a listener there that is not
// the engine's own gets nothing, the secret least of all.
TEST(PacketLabLogStreamTest, TheSecretGoesOnlyToTheEnginesOwnListener) {
  ScriptedController foreign(Frame(0x81, "hello"), false);
  ScopedContext ctx = WithTimeout(Context::Background(), std::chrono::seconds(30));
  Result<LabLogStream> stream =
      openLabLogs(ctx.ctx, foreign.address(), "lab-secret-value", kSelf + 1);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().Text(), kLabControllerNotOwned);
  EXPECT_EQ(foreign.received(), "");

  ScriptedController own(Frame(0x81, "hello"), false);
  Result<LabLogStream> opened = openLabLogs(ctx.ctx, own.address(), "lab-secret-value", kSelf);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  EXPECT_EQ(*readLabTextFrame(ctx.ctx, *opened,
                              std::chrono::steady_clock::now() + std::chrono::seconds(30)),
            "hello");
  opened = Error("closed");  // the controller's read ends with the connection
  EXPECT_NE(own.received().find("Authorization: Bearer lab-secret-value\r\n"), std::string::npos);
}

TEST(PacketLabLogStreamTest, OnlyTheRejectionOfTheLabFlowMatches) {
  const std::string to = "198.18.255.254:31000";
  EXPECT_TRUE(labRejectLogMatches(
      "[UDP] 198.18.97.1:5000 --> 198.18.255.254:31000 match Match using REJECT", to));
  EXPECT_FALSE(labRejectLogMatches(
      "[UDP] 198.18.97.1:5000 --> 198.18.255.254:31001 match Match using REJECT", to));
  EXPECT_FALSE(labRejectLogMatches(
      "[TCP] 198.18.97.1:5000 --> 198.18.255.254:31000 match Match using REJECT", to));
  EXPECT_FALSE(labRejectLogMatches(
      "[UDP] 198.18.97.1:5000 --> 198.18.255.254:31000 match Match using DIRECT", to));
}

}  // namespace
}  // namespace vantora::managedtun::lab
