/*
 * Computes digests through OpenSSL's EVP interface, either in one call, piece by piece, or over a
 * file. The file path feeds the streaming hasher one chunk at a time, so memory use does not grow
 * with file size. OpenSSL failures are thrown, while file errors and cancellation come back in the
 * Result.
 */
#include "client/runtime/internal/crypto/digest.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <vector>

#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::crypto {
namespace {

constexpr size_t kFileChunk = 64 * 1024;

// OpenSSL digest failures here only come from allocation or a broken library: faults.
void Check(int ok, const char* what) {
  if (ok != 1) throw std::logic_error(std::string("openssl: ") + what + " failed");
}

template <size_t N>
std::array<uint8_t, N> OneShot(const EVP_MD* md, ByteView data) {
  // N must equal the digest length of md: EVP_Digest writes that many bytes and never sees the
  // array's size.
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr), "EVP_Digest");
  return out;
}

}  // namespace

Sha256Digest Sha256(ByteView data) { return OneShot<32>(EVP_sha256(), data); }
Sha1Digest Sha1(ByteView data) { return OneShot<20>(EVP_sha1(), data); }
Md5Digest Md5(ByteView data) { return OneShot<16>(EVP_md5(), data); }

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  // EVP_MD_CTX_free accepts null, so this also works when creating the context failed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) throw std::bad_alloc();
  Check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

// These are defaulted here because unique_ptr needs the complete State type to delete it, and the
// header only declares it.
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::Update(ByteView data) {
  // The pointer is null after Finish, and also after the hasher has been moved from.
  if (!state_) throw std::logic_error("Sha256Hasher used after Finish");
  Check(EVP_DigestUpdate(state_->ctx, data.data(), data.size()), "EVP_DigestUpdate");
}

Sha256Digest Sha256Hasher::Finish() {
  if (!state_) throw std::logic_error("Sha256Hasher used after Finish");
  Sha256Digest out{};
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(state_->ctx, out.data(), &len), "EVP_DigestFinal_ex");
  // Dropping the state frees the context and makes a later Update or Finish throw.
  state_.reset();
  return out;
}

namespace {

Result<Sha256Digest> HashOpenFile(const Context& ctx, fs::NativeHandle file,
                                  const std::filesystem::path& path) {
  Sha256Hasher hasher;
  std::vector<uint8_t> buf(kFileChunk);
  for (;;) {
    if (auto st = ctx.Check(); !st) return st.error();
    auto n = fs::Ops().read(file, buf, path);
    if (!n) return n.error();
    // A read of zero bytes is the end of the file; an empty file gets here without an Update and
    // yields the digest of no data.
    if (*n == 0) return hasher.Finish();
    hasher.Update(ByteView(buf.data(), *n));
  }
}

}  // namespace

Result<Sha256Digest> Sha256File(const Context& ctx, const std::filesystem::path& path) {
  if (auto st = ctx.Check(); !st) return st.error();
  auto file = fs::Open(path, fs::OpenFor::kRead);
  if (!file) return file.error();
  // The result is held in a local so that the handle is closed for a returned error as well as for
  // a digest.
  Result<Sha256Digest> digest = HashOpenFile(ctx, *file, path);
  (void)fs::Ops().close(*file, path);  // read-only: nothing a failed close could lose
  return digest;
}

}  // namespace vantora::crypto
