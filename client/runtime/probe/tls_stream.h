// TLS client connections for the probes, over a socket of the TCP port: OpenSSL works on memory
// buffers and the stream moves the bytes, so every wait is the port's, bounded by a context.
// TLS 1.2 or later, the peer's chain verified against the roots the machine trusts (the
// certificate store port; or one given set of roots, for tests against a CA made at test time)
// and its name checked. Besides the errors it
// returns, a stream keeps what a caller needs to tell failures apart: the first bytes the peer
// sent, whether they could not begin a TLS record, whether the chain was refused and whether the
// peer closed the connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::probe {

// A client configuration: the trust roots and the protocol floor.
class TlsClientConfig {
 public:
  // `trusted_ca_pem`: the one set of roots to trust instead of the machine's (PEM, one or more
  // certificates); nothing for the roots of the machine's certificate store.
  static Result<TlsClientConfig> New(const Context& ctx,
                                     const std::optional<std::string>& trusted_ca_pem);
  ~TlsClientConfig();
  TlsClientConfig(TlsClientConfig&&) noexcept;
  TlsClientConfig& operator=(TlsClientConfig&&) noexcept;

  struct State;

 private:
  explicit TlsClientConfig(std::unique_ptr<State> state);
  friend class TlsStream;
  std::unique_ptr<State> state_;
};

class TlsStream {
 public:
  // The stream borrows `socket`, which must outlive it.
  TlsStream(const platform::net::Socket& socket, const TlsClientConfig& config);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // The handshake for `host`: a name is sent as the server name and checked against the chain;
  // an IP literal is checked against the chain's addresses and sent as no name. A refused chain
  // is the certificate error it is (Windows certificate codes); a handshake that fails
  // otherwise is "tls_failed"; the port's errors as they come.
  Status Handshake(const Context& ctx, std::string_view host);
  // The server's chain was verified for the host during the handshake.
  bool ChainVerified() const;
  Status Write(const Context& ctx, std::string_view data);
  // The response up to and including the empty line after its header fields.
  Result<std::string> ReadHead(const Context& ctx);

  // The first (at most five) bytes the peer sent once the handshake began.
  const std::string& PeerFirstBytes() const { return first_bytes_; }
  // The handshake failed because the peer's first bytes were no TLS record header.
  bool RecordHeaderRefused() const { return record_header_refused_; }
  // The handshake failed on the peer's chain or name.
  bool CertificateRefused() const { return certificate_refused_; }
  // The peer closed its side of the connection (an end of stream, not a reset).
  bool PeerClosed() const { return peer_closed_; }

 private:
  Status Flush(const Context& ctx);
  Status Fill(const Context& ctx);

  const platform::net::Socket& socket_;
  struct Session;
  std::unique_ptr<Session> session_;
  std::string first_bytes_;
  bool record_header_refused_ = false;
  bool certificate_refused_ = false;
  bool peer_closed_ = false;
};

// The status code of a response head ("HTTP/1.1 204 No Content\r\n…"); "malformed HTTP
// response" otherwise.
Result<int> HttpStatusOf(std::string_view head);

}  // namespace vantora::probe
