/*
 * Carries one accepted socket's bytes, through OpenSSL when a TLS context is given and through
 * recv and send otherwise. The constructor only prepares the TLS state; Handshake() must succeed
 * before Read() and WriteAll() can carry TLS data. Both retry a plain socket call that a signal
 * interrupted, and report any other failure as 0 or false.
 */
#include "testing/httpserver/connection.h"

#include <openssl/err.h>
#include <sys/socket.h>

#include <cerrno>

namespace vantora::testing {

Connection::Connection(int fd, SSL_CTX* tls) : fd_(fd) {
  if (tls == nullptr) return;
  ssl_ = SSL_new(tls);
  if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    fd_ = -1;  // unusable: every call fails and the server drops it
  }
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  // OpenSSL keeps errors per thread; a failed handshake must not leak into the next one.
  ERR_clear_error();
}

bool Connection::Handshake() {
  if (fd_ < 0) return false;
  if (ssl_ == nullptr) return true;
  handshaken_ = SSL_accept(ssl_) == 1;
  return handshaken_;
}

size_t Connection::Read(char* buf, size_t size) {
  if (fd_ < 0) return 0;
  if (ssl_ != nullptr) {
    size_t n = 0;
    return SSL_read_ex(ssl_, buf, size, &n) == 1 ? n : 0;
  }
  for (;;) {
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return 0;
  }
}

bool Connection::WriteAll(std::string_view data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) return false;
      data.remove_prefix(n);
      continue;
    }
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Connection::CloseNotify() {
  // SSL_shutdown may not run before a completed handshake, hence the flag. One call sends
  // close_notify without waiting for the peer's.
  if (ssl_ != nullptr && handshaken_) SSL_shutdown(ssl_);
}

void Connection::PrepareReset() {
  if (fd_ < 0) return;
  // Linger with a zero timeout makes close() drop unsent data and send RST.
  linger l{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
}

}  // namespace vantora::testing
