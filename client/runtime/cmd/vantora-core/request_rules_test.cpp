/*
 * Tests the parts of the request client that need no host: which standard input each rule accepts,
 * which rule and budget a method has, and how transport errors become replies. The input tests
 * feed the readers through a real pipe filled by a thread, so end of input arrives as it would
 * from another process. Several inputs sit exactly at a size limit or one byte past it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "client/runtime/cmd/vantora-core/request_client.h"
#include "client/runtime/cmd/vantora-core/request_input.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::core {
namespace {

// A pipe whose reading end holds `bytes` followed by end of input.
class InputPipe {
 public:
  explicit InputPipe(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_ = fds[0];
    // A thread does the writing because a pipe holds a limited amount: writing 65537 bytes in the
    // constructor could block before the test had begun to read.
    writer_ = std::thread([fd = fds[1], bytes] {
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  // The read end is closed before the join; with it open, a writer stuck on a full pipe would
  // never finish and the join would hang.
  ~InputPipe() {
    ::close(read_);
    writer_.join();
  }
  // Usable while the InputPipe lives. A temporary lasts to the end of its full expression, so the
  // read is over before the pipe closes.
  platform::StreamHandle fd() const { return platform::HandleRef(read_); }

 private:
  int read_ = -1;
  std::thread writer_;
};

// The fixed characters take 8 bytes, so Json(65536) holds 65528 x's; a size under 8 would wrap
// around.
std::string Json(size_t size) {
  // {"a":"xxx…"} of exactly `size` bytes
  return "{\"a\":\"" + std::string(size - 8, 'x') + "\"}";
}

TEST(RequestInputTest, RequiredDocument) {
  EXPECT_EQ(readProfileInput(InputPipe(Json(65536)).fd()).value().size(), 65536u);
  // Covers no input, one byte too many, a cut-off object, two documents in a row, and keys that
  // differ only in case.
  for (std::string bad : {std::string(), Json(65537), std::string("{"), std::string("{} {}"),
                          std::string(R"({"a":1,"A":2})")}) {
    Result<std::string> r = readProfileInput(InputPipe(bad).fd());
    ASSERT_FALSE(r) << bad.substr(0, 40);
    EXPECT_EQ(r.error().Text(), "invalid_profile");
  }
  EXPECT_EQ(readProfileInput(InputPipe(" {\"x\":1}\n").fd()).value(), " {\"x\":1}\n");
}

TEST(RequestInputTest, OptionalDocumentFallsBackToEmptyObject) {
  EXPECT_EQ(ReadOptionalDocument(InputPipe("[1]").fd()), "[1]");
  EXPECT_EQ(ReadOptionalDocument(InputPipe("not json").fd()), "{}");
  EXPECT_EQ(ReadOptionalDocument(InputPipe("").fd()), "{}");
  EXPECT_EQ(ReadOptionalDocument(InputPipe(Json(65537)).fd()), "{}");
}

TEST(RequestInputTest, UpdateInput) {
  for (std::string ok : {"", "  \n", "null", " null\n"}) {
    EXPECT_TRUE(updateInputAllowed(InputPipe(ok).fd())) << ok;
  }
  // The 1025 spaces would count as empty once trimmed, so it is the size limit that refuses them.
  for (const std::string& bad :
       std::vector<std::string>{"{}", "nul", "null null", std::string(1025, ' ')}) {
    EXPECT_FALSE(updateInputAllowed(InputPipe(bad).fd())) << bad.size();
  }
  // 1020 spaces and 4 letters make 1024 bytes, exactly the limit, and trimming leaves "null".
  EXPECT_TRUE(updateInputAllowed(InputPipe(std::string(1020, ' ') + "null").fd()));
}

TEST(RequestRulesTest, MethodTable) {
  struct Case {
    std::string method;
    InputRule input;
    int budget;
  };
  const std::vector<Case> cases = {
      {"save_profile", InputRule::kLocal, 0},
      {"collect_vuru_report", InputRule::kOptional, 130},
      {"resolve_vuru_conflict", InputRule::kOptional, 90},
      {"connect_vuru_vpn", InputRule::kRequired, 110},
      {"stop_vuru_vpn", InputRule::kRequired, 110},
      {"set_vuru_strict_mode", InputRule::kRequired, 90},
      {"vuru_vpn_status", InputRule::kNotRead, 90},
      {"update.apply", InputRule::kUpdate, 40},
      {"begin_proxy_connect", InputRule::kRequired, 40},
      {"stop_managed_tun_operation", InputRule::kRequired, 80},
      {"managed_tun_identity", InputRule::kNotRead, 40},
      {"network_lab_start", InputRule::kNotRead, 40},
      {"connect_tun_profile", InputRule::kRequired, 190},
      {"stop_tun_session", InputRule::kRequired, 80},
      {"stop", InputRule::kNotRead, 80},
      {"status", InputRule::kNotRead, 40},
  };
  for (const Case& c : cases) {
    std::optional<MethodRule> rule = RequestMethodRule(c.method);
    ASSERT_TRUE(rule) << c.method;
    EXPECT_EQ(rule->input, c.input) << c.method;
    EXPECT_EQ(rule->budget.count(), c.budget) << c.method;
  }
  EXPECT_FALSE(RequestMethodRule("Status"));
  EXPECT_FALSE(RequestMethodRule("network_unknown"));
}

TEST(RequestRulesTest, TransportFailureReplies) {
  struct Case {
    Error error;
    std::string code;
    std::string message;
  };
  // The deadline error is wrapped in context to show that the match looks through it; the last
  // error matches neither check and takes the fallback.
  const std::vector<Case> cases = {
      {Error::Context("read", Error("context deadline exceeded")), "ipc_timeout",
       "Служба Vantora не ответила вовремя."},
      {Error("unauthorized"), "ipc_not_authorized",
       "Служба Vantora отклонила IPC-клиент приложения."},
      {Error::Win(win::kErrorFileNotFound, "open pipe: no server"), "ipc_transport_failed",
       "Не удалось получить ответ службы Vantora. Соединение IPC прервано."},
  };
  for (const Case& c : cases) {
    host::Response r = requestTransportFailure(c.error);
    EXPECT_EQ(r.id, "cli");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.code);
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.error_message, c.message);
  }
}

}  // namespace
}  // namespace vantora::core
