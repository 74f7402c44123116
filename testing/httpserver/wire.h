// HTTP/1.x framing for the test server: requests read off a connection (Content-Length or
// chunked bodies, "100 Continue"), replies written with their length.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "testing/httpserver/connection.h"
#include "testing/httpserver/http_server.h"

namespace vantora::testing {

enum class ReadResult {
  kRequest,
  kEnd,        // the stream ended (or failed) before a whole request arrived
  kMalformed,  // answer 400 and close
};

// Keeps bytes read past one request for the next (pipelining, keep-alive).
class RequestReader {
 public:
  explicit RequestReader(Connection& conn) : conn_(conn) {}

  // `send_continue` runs before the body is read when the client waits for "100 Continue".
  ReadResult Next(RecordedRequest& out, const std::function<void()>& send_continue);

 private:
  enum class LineStatus { kOk, kEnd, kTooLong };

  bool Fill();
  // One line without its CRLF, at most `max` bytes.
  LineStatus Line(std::string& out, size_t max);
  bool Take(size_t n, std::string& out);
  ReadResult ReadChunked(std::string& body);

  Connection& conn_;
  std::string buffer_;
  size_t pos_ = 0;
};

// The client asked to close after this request (or did not ask to keep an HTTP/1.0 one).
bool WantsClose(const RecordedRequest& request);

std::string SerializeReply(const Reply& reply, bool head, bool close, bool http10,
                           bool with_length = true);

bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace vantora::testing
