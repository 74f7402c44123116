#include "client/runtime/platform/certstore/cert_store_linux.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::platform::certstore {
namespace {

// Far above any system bundle (Debian's holds some 150 certificates in about 200 KiB).
constexpr size_t kMaxBundleBytes = 16 << 20;

}  // namespace

Result<std::string> SystemRootsPem(const Context& ctx) {
  if (Status s = ctx.Check(); !s) return s.error();
  // The file the TLS library was built to trust (on Debian a link into /etc/ssl/certs, kept by
  // the ca-certificates package). The library's own lookup would also read SSL_CERT_FILE from
  // the environment; the machine's trust does not depend on a process's environment.
  const std::string path = X509_get_default_cert_file();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return fs::ErrnoError(errno, "open", path);
  }
  std::string pem;
  struct stat st {};
  Status result = OkStatus();
  if (::fstat(fd, &st) != 0) {
    result = fs::ErrnoError(errno, "stat", path);
  } else if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxBundleBytes) {
    result = fs::ErrnoError(EINVAL, "read", path);
  } else {
    pem.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < pem.size()) {
      const ssize_t n = ::read(fd, pem.data() + got, pem.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = fs::ErrnoError(errno, "read", path);
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    pem.resize(got);
  }
  ::close(fd);
  if (!result) return result.error();
  return pem;
}

}  // namespace vantora::platform::certstore
