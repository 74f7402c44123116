/*
 * Runs TLS client sessions in which OpenSSL touches only two memory buffers, while Flush carries
 * its output to the socket and Fill brings the peer's bytes in. Handshake, Write and ReadHead
 * share one pattern: call OpenSSL, flush, and when it wants more input, fill and call again. A
 * configuration comes first and takes its trust store from a process-wide cache; a stream then
 * makes its session from it. Handshake must precede Write and ReadHead, because it attaches the
 * buffers they use. OpenSSL's error queue belongs to the thread and influences SSL_get_error, so
 * the error builders here empty it.
 */
#include "client/runtime/probe/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <charconv>
#include <mutex>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/certstore/cert_store.h"

namespace vantora::probe {

// The owners' deleters are outside the unnamed namespace: the classes below hold them, and a
// class of the probe's interface must not hold a type local to this file.
struct SslCtxFree {
  // Drops one reference. Each SSL holds its own, so a stream may outlive the configuration it was
  // made from.
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  // Frees the two memory buffers as well, once SSL_set_bio has handed them over.
  void operator()(SSL* s) const { SSL_free(s); }
};

namespace {

// Tested before each read, so a head may still grow by one 4096-byte read beyond it, to 20480
// bytes.
constexpr size_t kMaxResponseHead = 16 * 1024;
// Leaves the context as the bound on every socket wait of a stream.
const platform::net::RealDeadline kNoRealDeadline = platform::net::RealDeadline::max();
// A TLS record starts with a type byte, two version bytes and two length bytes.
constexpr size_t kRecordHeaderBytes = 5;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Builds "tls: <what>", followed by the oldest queued OpenSSL error if there is one. The rest of
// the queue is dropped so that it cannot colour a later SSL_get_error on this thread.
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
  // Verification results without a case of their own stay a chaining error.
  uint32_t code = win::kCertEChaining;
  switch (verify) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      code = win::kCertEExpired;
      break;
    // These two come from the name or address that Handshake sets on the session before it starts.
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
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

// The reasons OpenSSL gives when the first bytes of the peer cannot begin a TLS record.
bool RecordHeaderReason(unsigned long error) {
  // Reason numbers are only unique within one OpenSSL library, so the library is compared first.
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(error)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_UNKNOWN_PROTOCOL:
      return true;
    default:
      return false;
  }
}

struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// A trust store holding every certificate of `anchors` (PEM).
Result<StorePtr> ParseAnchors(const std::string& anchors) {
  StorePtr store(X509_STORE_new());
  if (!store) return TlsError("cannot make a trust store");
  // The buffer reads `anchors` in place without copying, so the text must outlive it.
  std::unique_ptr<BIO, BioFree> pem(
      BIO_new_mem_buf(anchors.data(), static_cast<int>(anchors.size())));
  int added = 0;
  while (std::unique_ptr<X509, X509Free> cert{
      PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)}) {
    // The store takes a reference of its own, so each certificate can be released at the end of
    // its turn.
    if (X509_STORE_add_cert(store.get(), cert.get()) != 1) return TlsError("cannot trust the CA");
    ++added;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) return TlsError("no trusted certificate");
  return store;
}

// The trust store of `anchors`, parsed once for as long as the same text is asked for: every
// probe makes a configuration of its own, and parsing the machine's roots (well over a hundred
// certificates) costs more than the probe's handshake. The text is still read for each
// configuration, so a root the machine gains or loses counts from the next one on; a store in
// use stays alive with its configurations after it has been replaced.
Result<StorePtr> SharedAnchors(const std::string& anchors) {
  // Holds one entry, the text last parsed and its store; `mu` guards both, so they are read and
  // replaced as a pair.
  struct Cache {
    std::mutex mu;
    std::string anchors;
    StorePtr store;
  };
  static Cache* const cache =
      new Cache();  // never destroyed: probes may run while the process ends
  {
    std::lock_guard lock(cache->mu);
    // The reference is taken under the lock: otherwise another thread could replace the store and
    // free it between the comparison and its use.
    if (cache->store && cache->anchors == anchors && X509_STORE_up_ref(cache->store.get()) == 1) {
      return StorePtr(cache->store.get());
    }
  }
  // Parsing happens outside the lock so that it does not hold up other probes. Two threads may
  // then parse the same text, and the later one's store stays in the cache. A failed parse leaves
  // the cache as it was.
  Result<StorePtr> parsed = ParseAnchors(anchors);
  if (!parsed) return parsed.error();
  // One reference goes to the cache and one to the caller. If the second cannot be had, the caller
  // still gets its store and nothing is cached.
  if (X509_STORE_up_ref(parsed->get()) == 1) {
    std::lock_guard lock(cache->mu);
    cache->store.reset(parsed->get());
    cache->anchors = anchors;
  }
  return parsed;
}

}  // namespace

struct TlsClientConfig::State {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
};

TlsClientConfig::TlsClientConfig(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr needs for deleting it.
TlsClientConfig::~TlsClientConfig() = default;
// A moved-from configuration has no state and must not be given to a TlsStream, whose constructor
// dereferences it.
TlsClientConfig::TlsClientConfig(TlsClientConfig&&) noexcept = default;
TlsClientConfig& TlsClientConfig::operator=(TlsClientConfig&&) noexcept = default;

Result<TlsClientConfig> TlsClientConfig::New(const Context& ctx,
                                             const std::optional<std::string>& trusted_ca_pem) {
  std::unique_ptr<SSL_CTX, SslCtxFree> c(SSL_CTX_new(TLS_client_method()));
  if (!c || SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION) != 1) {
    return TlsError("cannot make a client context");
  }
  // With SSL_VERIFY_PEER and no callback, a chain that does not verify ends the handshake.
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  std::string anchors;
  // A given text replaces the machine's roots and never falls back to them: one without a
  // certificate makes New fail.
  if (trusted_ca_pem) {
    anchors = *trusted_ca_pem;
  } else {
    Result<std::string> roots = platform::certstore::TrustedRootsPem(ctx);
    if (!roots) return roots.error();
    anchors = std::move(*roots);
  }
  Result<StorePtr> store = SharedAnchors(anchors);
  if (!store) return store.error();
  SSL_CTX_set1_cert_store(c.get(), store->get());  // the context takes a reference of its own
  auto state = std::make_unique<State>();
  state->ctx = std::move(c);
  return TlsClientConfig(std::move(state));
}

// The names are from OpenSSL's side: `in` holds bytes from the peer, `out` bytes still to be sent.
// Both are null until Handshake.
struct TlsStream::Session {
  std::unique_ptr<SSL, SslFree> ssl;
  BIO* in = nullptr;   // owned by ssl
  BIO* out = nullptr;  // owned by ssl
};

TlsStream::TlsStream(const platform::net::Socket& socket, const TlsClientConfig& config)
    : socket_(socket), session_(std::make_unique<Session>()) {
  // SSL_new may return null; Handshake checks for that before using the session.
  session_->ssl.reset(SSL_new(config.state_->ctx.get()));
}

TlsStream::~TlsStream() = default;

Status TlsStream::Handshake(const Context& ctx, std::string_view host) {
  SSL* ssl = session_->ssl.get();
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (ssl == nullptr || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return TlsError("cannot make a session");
  }
  // From here the session owns both buffers, so no later path may free them.
  SSL_set_bio(ssl, in, out);
  session_->in = in;
  session_->out = out;
  const std::string name(host);
  // The server name extension carries host names only, so an address is set just for checking
  // against the certificate.
  if (netaddr::Address::Parse(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return TlsError("cannot name the server");
    }
  } else if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
             SSL_set1_host(ssl, name.c_str()) != 1) {
    return TlsError("cannot name the server");
  }
  // SSL_do_handshake needs the client role chosen beforehand.
  SSL_set_connect_state(ssl);
  for (;;) {
    const int r = SSL_do_handshake(ssl);
    // Flushed before the result is looked at: after success the client's last message may still be
    // in the buffer, and after a failure the alert for the peer.
    if (Status st = Flush(ctx); !st) return st;
    if (r == 1) return OkStatus();
    const int e = SSL_get_error(ssl, r);
    // An empty input buffer shows as WANT_READ; anything else is final, as output to memory never
    // has to wait for the socket.
    if (e != SSL_ERROR_WANT_READ) {
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        certificate_refused_ = true;
        return CertificateError(verify);
      }
      // Peeked, not taken, so that TlsError can still put the same error in its text.
      record_header_refused_ = RecordHeaderReason(ERR_peek_error());
      return TlsError("handshake failed");
    }
    if (Status st = Fill(ctx); !st) return st;
  }
}

bool TlsStream::ChainVerified() const {
  SSL* ssl = session_->ssl.get();
  // The result is also X509_V_OK when the peer presented no certificate, hence the checks for a
  // certificate and a verified chain below.
  if (ssl == nullptr || SSL_get_verify_result(ssl) != X509_V_OK) return false;
  X509* peer = SSL_get0_peer_certificate(ssl);
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  return peer != nullptr && chain != nullptr && sk_X509_num(chain) > 0;
}

Status TlsStream::Write(const Context& ctx, std::string_view data) {
  SSL* ssl = session_->ssl.get();
  while (!data.empty()) {
    size_t written = 0;
    // After WANT_READ the call is repeated with the same data, as OpenSSL requires; `data`
    // advances only on success. Empty data returns at once without a record.
    const int r = SSL_write_ex(ssl, data.data(), data.size(), &written);
    if (Status st = Flush(ctx); !st) return st;
    if (r == 1) {
      data.remove_prefix(written);
      continue;
    }
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return TlsError("write failed");
    if (Status st = Fill(ctx); !st) return st;
  }
  return OkStatus();
}

Result<std::string> TlsStream::ReadHead(const Context& ctx) {
  SSL* ssl = session_->ssl.get();
  std::string head;
  char buffer[4096];
  // The whole head is searched each time, so an empty line split between two reads is found. The
  // text returned can run on into the body, since a read takes whatever has arrived.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (head.size() > kMaxResponseHead) return Error("malformed HTTP response: head too long");
    size_t got = 0;
    const int r = SSL_read_ex(ssl, buffer, sizeof(buffer), &got);
    if (r == 1) {
      head.append(buffer, got);
      continue;
    }
    const int e = SSL_get_error(ssl, r);
    if (Status st = Flush(ctx); !st) return st.error();
    // A TLS close notification. An end of the socket's stream is met in Fill instead; both set
    // peer_closed_ and give the same reset code.
    if (e == SSL_ERROR_ZERO_RETURN) {
      peer_closed_ = true;
      return Error::Win(win::kWsaConnectionReset, "connection closed before the response");
    }
    if (e != SSL_ERROR_WANT_READ) return TlsError("read failed");
    if (Status st = Fill(ctx); !st) return st.error();
  }
  return head;
}

Status TlsStream::Flush(const Context& ctx) {
  char buffer[16384];
  // Bytes leave the buffer before they are sent, so after a failed send they are gone and the
  // stream cannot be resumed.
  while (BIO_ctrl_pending(session_->out) > 0) {
    const int n = BIO_read(session_->out, buffer, sizeof(buffer));
    if (n <= 0) break;
    if (Status st =
            platform::net::SendAll(ctx, socket_, std::string_view(buffer, n), kNoRealDeadline);
        !st) {
      return st;
    }
  }
  return OkStatus();
}

Status TlsStream::Fill(const Context& ctx) {
  char buffer[16384];
  Result<size_t> n = platform::net::ReadSome(ctx, socket_, buffer, kNoRealDeadline);
  if (!n) return n.error();
  if (*n == 0) {
    peer_closed_ = true;
    return Error::Win(win::kWsaConnectionReset, "connection closed by the peer");
  }
  // Collects across reads: if the first brings 3 bytes and the next 100, only 2 of those are
  // added.
  if (first_bytes_.size() < kRecordHeaderBytes) {
    first_bytes_.append(buffer, std::min(*n, kRecordHeaderBytes - first_bytes_.size()));
  }
  if (BIO_write(session_->in, buffer, static_cast<int>(*n)) != static_cast<int>(*n)) {
    return TlsError("buffer failed");
  }
  return OkStatus();
}

Result<int> HttpStatusOf(std::string_view head) {
  // "HTTP/1.1 204 No Content\r\n"
  if (!head.starts_with("HTTP/1.") || head.size() < 12 || head[8] != ' ') {
    return Error("malformed HTTP response");
  }
  int status = 0;
  // In "HTTP/1.1 204" the space is at index 8 and the digits at 9 to 11. All three must be
  // consumed: "20 " stops early and is refused, and "-10" parses but falls below 100.
  auto [end, ec] = std::from_chars(head.data() + 9, head.data() + 12, status);
  if (ec != std::errc() || end != head.data() + 12 || status < 100 || status > 599) {
    return Error("malformed HTTP response");
  }
  return status;
}

}  // namespace vantora::probe
