#include "client/runtime/vuru/engine/probe_https.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/certstore/cert_store.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

using platform::net::Socket;

constexpr size_t kMaxResponseHead = 16 * 1024;
const platform::net::RealDeadline kNoRealDeadline = platform::net::RealDeadline::max();

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

Error TlsError(std::string_view what) {
  std::string text = "tls: " + std::string(what);
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return Error::WithText("tls_failed", std::move(text));
}

// A rejected certificate as the certificate error it is.
Error CertificateError(long verify) {
  uint32_t code = win::kCertEChaining;
  switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      code = win::kCertEExpired;
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
      code = win::kCertECnNoMatch;
      break;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_CERT_UNTRUSTED:
      code = win::kCertEUntrustedRoot;
      break;
    default:
      break;
  }
  ERR_clear_error();
  return Error::Win(code, std::string("tls: certificate verify failed: ") +
                              X509_verify_cert_error_string(verify));
}

// A client context that trusts the anchors of `trusted_ca_pem` when a test gives one, else those
// of the machine's trust store.
Result<std::unique_ptr<SSL_CTX, SslCtxFree>> NewClientContext(
    const Context& ctx, const std::optional<std::string>& trusted_ca_pem) {
  std::unique_ptr<SSL_CTX, SslCtxFree> c(SSL_CTX_new(TLS_client_method()));
  if (!c || SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION) != 1) {
    return TlsError("cannot make a client context");
  }
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  std::string anchors;
  if (trusted_ca_pem) {
    anchors = *trusted_ca_pem;
  } else {
    Result<std::string> roots = platform::certstore::TrustedRootsPem(ctx);
    if (!roots) return roots.error();
    anchors = std::move(*roots);
  }
  std::unique_ptr<BIO, BioFree> pem(
      BIO_new_mem_buf(anchors.data(), static_cast<int>(anchors.size())));
  X509_STORE* store = SSL_CTX_get_cert_store(c.get());
  int added = 0;
  while (std::unique_ptr<X509, X509Free> cert{
      PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) return TlsError("cannot trust the CA");
    ++added;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) return TlsError("no trusted certificate");
  return c;
}

// TLS over a socket of the port: OpenSSL works on memory buffers and this class moves the bytes,
// so every wait is the port's, bounded by a context.
class TlsStream {
 public:
  TlsStream(const Socket& socket, std::unique_ptr<SSL_CTX, SslCtxFree> context)
      : socket_(socket), context_(std::move(context)) {}

  Status Handshake(const Context& ctx, std::string_view host) {
    ssl_.reset(SSL_new(context_.get()));
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl_ || in == nullptr || out == nullptr) {
      BIO_free(in);
      BIO_free(out);
      return TlsError("cannot make a session");
    }
    SSL_set_bio(ssl_.get(), in, out);
    in_ = in;
    out_ = out;
    const std::string name(host);
    if (SSL_set_tlsext_host_name(ssl_.get(), name.c_str()) != 1 ||
        SSL_set1_host(ssl_.get(), name.c_str()) != 1) {
      return TlsError("cannot name the server");
    }
    SSL_set_connect_state(ssl_.get());
    for (;;) {
      const int r = SSL_do_handshake(ssl_.get());
      if (Status st = Flush(ctx); !st) return st;
      if (r == 1) return OkStatus();
      const int e = SSL_get_error(ssl_.get(), r);
      if (e != SSL_ERROR_WANT_READ) {
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) return CertificateError(verify);
        return TlsError("handshake failed");
      }
      if (Status st = Fill(ctx); !st) return st;
    }
  }

  // The server's chain was verified for the host during this handshake.
  bool ChainVerified() const {
    if (!ssl_ || SSL_get_verify_result(ssl_.get()) != X509_V_OK) return false;
    X509* peer = SSL_get0_peer_certificate(ssl_.get());
    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl_.get());
    return peer != nullptr && chain != nullptr && sk_X509_num(chain) > 0;
  }

  Status Write(const Context& ctx, std::string_view data) {
    while (!data.empty()) {
      size_t written = 0;
      const int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
      if (Status st = Flush(ctx); !st) return st;
      if (r == 1) {
        data.remove_prefix(written);
        continue;
      }
      if (SSL_get_error(ssl_.get(), r) != SSL_ERROR_WANT_READ) return TlsError("write failed");
      if (Status st = Fill(ctx); !st) return st;
    }
    return OkStatus();
  }

  // The response up to and including the empty line after its header fields.
  Result<std::string> ReadHead(const Context& ctx) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxResponseHead) return Error("malformed HTTP response: head too long");
      size_t got = 0;
      const int r = SSL_read_ex(ssl_.get(), buffer, sizeof(buffer), &got);
      if (r == 1) {
        head.append(buffer, got);
        continue;
      }
      const int e = SSL_get_error(ssl_.get(), r);
      if (Status st = Flush(ctx); !st) return st.error();
      if (e == SSL_ERROR_ZERO_RETURN) {
        return Error::Win(win::kWsaConnectionReset, "connection closed before the response");
      }
      if (e != SSL_ERROR_WANT_READ) return TlsError("read failed");
      if (Status st = Fill(ctx); !st) return st.error();
    }
    return head;
  }

 private:
  Status Flush(const Context& ctx) {
    char buffer[16384];
    while (BIO_ctrl_pending(out_) > 0) {
      const int n = BIO_read(out_, buffer, sizeof(buffer));
      if (n <= 0) break;
      if (Status st =
              platform::net::SendAll(ctx, socket_, std::string_view(buffer, n), kNoRealDeadline);
          !st) {
        return st;
      }
    }
    return OkStatus();
  }

  Status Fill(const Context& ctx) {
    char buffer[16384];
    Result<size_t> n = platform::net::ReadSome(ctx, socket_, buffer, kNoRealDeadline);
    if (!n) return n.error();
    if (*n == 0) return Error::Win(win::kWsaConnectionReset, "connection closed by the peer");
    if (BIO_write(in_, buffer, static_cast<int>(*n)) != static_cast<int>(*n)) {
      return TlsError("buffer failed");
    }
    return OkStatus();
  }

  const Socket& socket_;
  std::unique_ptr<SSL_CTX, SslCtxFree> context_;
  std::unique_ptr<SSL, SslFree> ssl_;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
};

Result<int> StatusCode(std::string_view head) {
  // "HTTP/1.1 204 No Content\r\n"
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') {
    return Error("malformed HTTP response");
  }
  int status = 0;
  auto [end, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
  if (ec != std::errc() || end != head.data() + 12 || status < 100 || status > 599) {
    return Error("malformed HTTP response");
  }
  return status;
}

int64_t WholeMillisSince(const Clock& clock, SteadyTime start) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Steady() - start).count();
  return std::max<int64_t>(ms, 1);
}

}  // namespace

std::optional<Error> JudgeProbeResponse(int status, bool chain_verified) {
  if (!chain_verified) return probeFailure("vuru_tls_failed", Error("unverified_tls"));
  if (status != 204) {
    return probeFailure("vuru_http_status_failed", Error("unexpected_http_status"));
  }
  return std::nullopt;
}

Status vuruHttpsProbe(const Context& ctx, const VuruProbeDialer& dialer, std::string_view host,
                      const std::string& address, const VuruHttpsProbeOptions& options,
                      const VuruCheckRecorder& record,
                      const std::function<void(int64_t round_trip_ms)>& answered) {
  ScopedContext request = WithTimeout(ctx, options.request_timeout);
  const SteadyTime began = ctx.clock().Steady();
  const SteadyTime check_began = record.Now();
  std::optional<Error> transport;  // a failed connect or handshake, kept with its stage's code
  int status = 0;
  bool verified = false;

  auto run = [&]() -> Status {
    Result<std::unique_ptr<SSL_CTX, SslCtxFree>> tls_context =
        NewClientContext(request.ctx, options.trusted_ca_pem);
    if (!tls_context) return tls_context.error();

    const SteadyTime tcp_started = record.Now();
    Result<Socket> socket = dialer.DialTcp(request.ctx, address, 443);
    record("tcp", tcp_started, socket ? std::nullopt : std::optional<Error>(socket.error()));
    if (!socket) {
      transport = probeFailure(ProbeFailureCode("tcp", socket.error()), socket.error());
      return *transport;
    }

    TlsStream stream(*socket, std::move(*tls_context));
    const SteadyTime tls_started = record.Now();
    Status handshake = [&] {
      ScopedContext limit = WithTimeout(request.ctx, options.handshake_timeout);
      return stream.Handshake(limit.ctx, host);
    }();
    record("tls", tls_started, handshake ? std::nullopt : std::optional<Error>(handshake.error()));
    if (!handshake) {
      transport = probeFailure(ProbeFailureCode("tls", handshake.error()), handshake.error());
      return *transport;
    }
    verified = stream.ChainVerified();

    std::string get = "GET /generate_204 HTTP/1.1\r\nHost: ";
    get += host;
    get += "\r\nCache-Control: no-cache, no-store\r\nConnection: close\r\n\r\n";
    if (Status st = stream.Write(request.ctx, get); !st) return st;
    Result<std::string> head = stream.ReadHead(request.ctx);
    if (!head) return head.error();
    Result<int> code = StatusCode(*head);
    if (!code) return code.error();
    status = *code;
    return OkStatus();
    // The socket closes here: keep-alive is off and every probe opens its own connection.
  };

  Status outcome = run();
  if (!outcome) {
    Error failure = transport.value_or(outcome.error());
    Error wrapped = probeFailure(ProbeFailureCode("https", failure), failure);
    record("https", check_began, wrapped);
    return wrapped;
  }
  if (std::optional<Error> verdict = JudgeProbeResponse(status, verified)) {
    record("https", check_began, *verdict, status);
    return *verdict;
  }
  record("https", check_began, std::nullopt, status);
  if (answered) answered(WholeMillisSince(ctx.clock(), began));
  return OkStatus();
}

}  // namespace vantora::vuru
