// One POST to the service's HTTPS backend, for the UI's support clients, or one GET whose body
// the caller takes piece by piece (the update manifest, an installer): the host name resolved
// through the platform's name lookup, TLS 1.2 or newer checked against that name, no proxy, no
// redirects, and the caller's context able to end it at any point. A POST has a 5 s connect,
// 5 s for the answer's head and 5 s for its body (dropped, or kept when the caller asks for it).
//
// Failures carry the codes of domain_fallback.h for the socket, TLS, time-out and HTTP-exchange
// kinds, so a caller can tell which are worth a try on the other backend domain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::ui::support {

struct BackendHttpOptions {
  // PEM of the one certificate authority to trust instead of the system's store. Set only by
  // tests in-process (a CA made at test time); never read from the environment or a file the
  // program is told about. Where the platform has a certificate store port, its emulated half
  // takes this place.
  std::optional<std::string> trusted_ca_pem = std::nullopt;
  // Tests only: every connection goes to this port of the resolved address in place of the
  // URL's, while TLS still checks the URL's host name.
  std::optional<uint16_t> connect_port = std::nullopt;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds body_timeout{5000};
  // GET only: the longest wait for the next piece of the body (0: no bound but the total).
  std::chrono::milliseconds stall_timeout{0};
  // GET only: plain http to a loopback address (127.0.0.1, ::1, localhost) is allowed, for
  // test endpoints on the local machine. Never set for a backend domain.
  bool allow_loopback_http = false;
  // GET only: compressed answers asked for ("gzip") and decompressed; empty asks for none.
  std::string accept_encoding = {};
};

using BackendHeaders = std::vector<std::pair<std::string, std::string>>;

// POSTs `body` to the absolute https `url` with `headers` (each replaces any default of its
// name); the answer's status.
Result<int> PostToBackend(const Context& ctx, const std::string& url,
                          const BackendHeaders& headers, const std::string& body,
                          const BackendHttpOptions& options = {});

// An answer whose body the caller reads.
struct BackendReply {
  int status = 0;
  std::string body;
};

// The body kept of a reply read by PostForReply; a longer one fails as "backend_reply_too_large".
inline constexpr size_t kBackendReplyLimit = 64 * 1024;

// PostToBackend that keeps the answer's body (at most kBackendReplyLimit bytes).
Result<BackendReply> PostForReply(const Context& ctx, const std::string& url,
                                  const BackendHeaders& headers, const std::string& body,
                                  const BackendHttpOptions& options = {});

// What a GET's answer said before its body.
struct BackendResponseHead {
  int status = 0;
  // The announced length; -1 when the answer gives none.
  int64_t content_length = -1;
};

// Called once with the answer's head, then with each piece of the body as it arrives; an error
// from either ends the transfer at once and is what GetFromBackend returns.
using BackendHeadSink = std::function<Status(const BackendResponseHead&)>;
using BackendBodySink = std::function<Status(std::string_view piece)>;

// GETs the absolute https `url` (or http to a loopback address when allowed) with `headers`.
// The whole exchange is bounded by connect + head + body timeouts; redirects are answers like
// any other (their status reaches `head`), never followed. The answer's head when the body
// ended.
Result<BackendResponseHead> GetFromBackend(const Context& ctx, const std::string& url,
                                           const BackendHeaders& headers,
                                           const BackendHttpOptions& options,
                                           const BackendHeadSink& head,
                                           const BackendBodySink& body);

// What GetCapped keeps of an answer and what it refuses.
struct CappedGet {
  // The most body bytes kept.
  size_t limit = kBackendReplyLimit;
  // The failure of an answer whose announced length or body runs over `limit`.
  Error too_large = Error("backend_reply_too_large");
  // When set, the answer's status is checked before its body is read; its error ends the GET.
  std::function<Status(int status)> check_status = nullptr;
};

// GetFromBackend keeping the whole body, refused as `cap` says.
Result<BackendReply> GetCapped(const Context& ctx, const std::string& url,
                               const BackendHeaders& headers, const BackendHttpOptions& options,
                               const CappedGet& cap);

// True for the hosts allow_loopback_http admits: 127.0.0.1, ::1 and localhost.
bool IsLoopbackTestHost(std::string_view host);

}  // namespace vantora::ui::support
