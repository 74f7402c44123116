// One accepted stream, plain or TLS, with blocking reads and writes. The server cuts a blocked
// call by shutting the socket down from another thread.
#pragma once

#include <openssl/ssl.h>
#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace vantora::testing {

class Connection {
 public:
  // Does not own `fd`: the server closes it. `tls` null means plain text.
  Connection(int fd, SSL_CTX* tls);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The TLS handshake; true at once for plain text.
  bool Handshake();
  // Bytes read; 0 at end of stream or on any failure.
  size_t Read(char* buf, size_t size);
  bool WriteAll(std::string_view data);
  // Sends a TLS close_notify (nothing for plain text) before the server closes the socket.
  void CloseNotify();
  // Makes the coming close send RST instead of FIN.
  void PrepareReset();

  bool tls() const { return ssl_ != nullptr; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
};

}  // namespace vantora::testing
