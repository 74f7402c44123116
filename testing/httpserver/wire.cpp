/*
 * Reads HTTP/1.x requests from a connection into RecordedRequest values and turns Reply values
 * into response bytes. Next drives the reading: request line, headers, then a body framed by
 * Content-Length or by chunks. It works through Line and Take, which consume buffer_ from pos_ and
 * call Fill when bytes run short, so bytes past one request stay buffered for the next call. Input
 * that runs out gives kEnd; a broken rule or limit gives kMalformed.
 */
#include "testing/httpserver/wire.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vantora::testing {
namespace {

constexpr size_t kMaxLine = 16 * 1024;
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxHeaders = 256;
constexpr size_t kMaxBody = 64 * 1024 * 1024;

bool IsTokenChar(char c) {
  // strchr also matches the zero that ends its list, so a zero byte is ruled out first.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list holds `token`, compared without case.
bool ListHas(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (EqualsNoCase(Trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view LastListItem(std::string_view list) {
  size_t comma = list.rfind(',');
  return Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
}

std::optional<size_t> ParseDecimal(std::string_view s) {
  // At most twelve digits, 999999999999, so the sum cannot overflow a 64-bit size_t. Signs, spaces
  // and empty text are refused.
  if (s.empty() || s.size() > 12) return std::nullopt;
  size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  return v;
}

std::string_view Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first, so std::equal cannot read past b. Only ASCII letters are folded,
  // whatever the locale.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

bool RequestReader::Fill() {
  // Drops consumed bytes: all at once when nothing is left, otherwise only when the used prefix
  // exceeds kMaxLine, so small reads do not keep moving data. pos_ may change, so no offset into
  // buffer_ may be kept across a call.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
    pos_ = 0;
  } else if (pos_ > kMaxLine) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[16 * 1024];
  size_t n = conn_.Read(chunk, sizeof(chunk));
  if (n == 0) return false;
  buffer_.append(chunk, n);
  return true;
}

RequestReader::LineStatus RequestReader::Line(std::string& out, size_t max) {
  for (;;) {
    size_t eol = buffer_.find("\r\n", pos_);
    if (eol != std::string::npos) {
      if (eol - pos_ > max) return LineStatus::kTooLong;
      out.assign(buffer_, pos_, eol - pos_);
      pos_ = eol + 2;
      return LineStatus::kOk;
    }
    // max bytes plus a lone "\r" can still become a valid line, so one extra byte is tolerated.
    // With max 0, a buffered "\r" waits for more input, while "ab" is already too long.
    if (buffer_.size() - pos_ > max + 1) return LineStatus::kTooLong;
    if (!Fill()) return LineStatus::kEnd;
  }
}

bool RequestReader::Take(size_t n, std::string& out) {
  // Appends to out, so successive chunks gather in one body. For n = 10 with 4 bytes buffered,
  // those 4 are taken, n becomes 6 and Fill runs. On failure out keeps the partial data.
  while (buffer_.size() - pos_ < n) {
    size_t have = buffer_.size() - pos_;
    out.append(buffer_, pos_, have);
    pos_ = buffer_.size();
    n -= have;
    if (!Fill()) return false;
  }
  out.append(buffer_, pos_, n);
  pos_ += n;
  return true;
}

ReadResult RequestReader::ReadChunked(std::string& body) {
  std::string line;
  for (;;) {
    LineStatus st = Line(line, kMaxLine);
    if (st == LineStatus::kEnd) return ReadResult::kEnd;
    if (st == LineStatus::kTooLong) return ReadResult::kMalformed;
    std::string_view size_text(line);
    // "1A;x=y" is cut to "1A", which gives 1 * 16 + 10 = 26. The limit of eight digits keeps size
    // within 32 bits.
    size_text = Trim(size_text.substr(0, size_text.find(';')));
    if (size_text.empty() || size_text.size() > 8) return ReadResult::kMalformed;
    size_t size = 0;
    for (char c : size_text) {
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return ReadResult::kMalformed;
      size = size * 16 + static_cast<size_t>(digit);
    }
    if (size == 0) break;
    if (body.size() + size > kMaxBody) return ReadResult::kMalformed;
    if (!Take(size, body)) return ReadResult::kEnd;
    // A limit of 0 accepts nothing but the CRLF that must follow the chunk data.
    st = Line(line, 0);
    if (st == LineStatus::kEnd) return ReadResult::kEnd;
    if (st == LineStatus::kTooLong) return ReadResult::kMalformed;
  }
  // Trailer fields are read and dropped.
  for (size_t n = 0;; ++n) {
    LineStatus st = Line(line, kMaxLine);
    if (st == LineStatus::kEnd) return ReadResult::kEnd;
    if (st == LineStatus::kTooLong || n > kMaxHeaders) return ReadResult::kMalformed;
    if (line.empty()) return ReadResult::kRequest;
  }
}

// Headers and body are appended to out, so it must arrive empty. After kMalformed, pos_ may stand
// in the middle of a message, so the connection cannot be read on for another request.
ReadResult RequestReader::Next(RecordedRequest& out, const std::function<void()>& send_continue) {
  // A first byte that cannot begin a request line (a TLS client hello, say) is refused at once,
  // as a web server does, instead of waiting for a line end that may never come.
  while (pos_ == buffer_.size()) {
    if (!Fill()) return ReadResult::kEnd;
  }
  if (const char first = buffer_[pos_]; !IsTokenChar(first) && first != '\r' && first != '\n') {
    return ReadResult::kMalformed;
  }
  std::string line;
  for (int blank = 0;; ++blank) {
    LineStatus st = Line(line, kMaxLine);
    if (st == LineStatus::kEnd) return ReadResult::kEnd;
    // blank counts the empty lines so far. After nine, the next line is refused even if it is a
    // request line, so at most eight may come first.
    if (st == LineStatus::kTooLong || blank > 8) return ReadResult::kMalformed;
    if (!line.empty()) break;  // empty lines before a request are allowed
  }

  size_t sp1 = line.find(' ');
  // A missing first space is passed on as npos, because sp1 + 1 would wrap to 0 and search from
  // the start.
  size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || line.find(' ', sp2 + 1) != std::string::npos) {
    return ReadResult::kMalformed;
  }
  out.method = line.substr(0, sp1);
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = line.substr(sp2 + 1);
  if (!IsToken(out.method) || out.target.empty() ||
      std::any_of(out.target.begin(), out.target.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }) ||
      (out.version != "HTTP/1.1" && out.version != "HTTP/1.0")) {
    return ReadResult::kMalformed;
  }
  size_t q = out.target.find('?');
  out.path = out.target.substr(0, q);
  out.query = q == std::string::npos ? "" : out.target.substr(q + 1);

  size_t header_bytes = 0;
  for (;;) {
    LineStatus st = Line(line, kMaxLine);
    if (st == LineStatus::kEnd) return ReadResult::kEnd;
    if (st == LineStatus::kTooLong) return ReadResult::kMalformed;
    if (line.empty()) break;
    header_bytes += line.size();
    if (header_bytes > kMaxHeaderBytes || out.headers.size() >= kMaxHeaders) {
      return ReadResult::kMalformed;
    }
    size_t colon = line.find(':');
    // A name must be a token right up to the colon: this also refuses folded lines.
    if (colon == std::string::npos || !IsToken(std::string_view(line).substr(0, colon))) {
      return ReadResult::kMalformed;
    }
    out.headers.emplace_back(line.substr(0, colon),
                             std::string(Trim(std::string_view(line).substr(colon + 1))));
  }

  bool has_transfer_encoding = false;
  bool chunked = false;
  std::optional<size_t> length;
  bool expect_continue = false;
  for (const auto& [name, value] : out.headers) {
    if (EqualsNoCase(name, "Transfer-Encoding")) {
      has_transfer_encoding = true;
      // Each Transfer-Encoding line overwrites this, so the last item of the last such line
      // decides.
      chunked = EqualsNoCase(LastListItem(value), "chunked");
    } else if (EqualsNoCase(name, "Content-Length")) {
      auto v = ParseDecimal(value);
      // Repeated lengths are accepted when they are equal. A list such as "5, 5" in one value does
      // not parse and is refused.
      if (!v || (length && *length != *v)) return ReadResult::kMalformed;
      length = v;
    } else if (EqualsNoCase(name, "Expect")) {
      expect_continue = EqualsNoCase(value, "100-continue");
    }
  }
  // Both framings at once, or a coding we cannot undo, is how requests get smuggled: refuse.
  if (has_transfer_encoding && (length || !chunked)) return ReadResult::kMalformed;
  if (length && *length > kMaxBody) return ReadResult::kMalformed;

  bool has_body = chunked || (length && *length > 0);
  // Must run before the body is read: a client that sent Expect may hold the body back until it
  // sees the interim reply, and both sides would wait. Framing and declared length have been
  // accepted by now.
  if (has_body && expect_continue && out.version == "HTTP/1.1") send_continue();
  if (chunked) return ReadChunked(out.body);
  if (length && !Take(*length, out.body)) return ReadResult::kEnd;
  return ReadResult::kRequest;
}

bool WantsClose(const RecordedRequest& request) {
  bool close = false;
  bool keep_alive = false;
  for (const auto& [name, value] : request.headers) {
    if (!EqualsNoCase(name, "Connection")) continue;
    close = close || ListHas(value, "close");
    keep_alive = keep_alive || ListHas(value, "keep-alive");
  }
  // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless asked to stay open. When both
  // options are named, close wins.
  if (request.version == "HTTP/1.0") return close || !keep_alive;
  return close;
}

std::string SerializeReply(const Reply& reply, bool head, bool close, bool http10,
                           bool with_length) {
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  out += Reason(reply.status);
  out += "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : reply.headers) {
    has_length = has_length || EqualsNoCase(name, "Content-Length");
    out += name + ": " + value + "\r\n";
  }
  // Responses with these statuses have no body, so one set in reply is dropped; a client would
  // take its bytes for the start of the next response.
  bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
  // A length given in reply.headers is kept as it is. A HEAD reply still gets the generated one: a
  // body of 5 bytes yields "Content-Length: 5" and no body bytes.
  if (!has_length && !bodiless && with_length)
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (close) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head && !bodiless) out += reply.body;
  return out;
}

}  // namespace vantora::testing
