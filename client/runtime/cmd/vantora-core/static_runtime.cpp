// What a host request can reach of ICU and OpenSSL: the JSON reader's case folding and the
// SHA-256 of a long pipe name. The program takes both from the libraries' static archives, so it
// maps neither library nor the C++ runtime that ICU brings along.
//
// Naming u_foldCase here, ahead of every library on the program's link line, resolves it from
// the archive. OpenSSL's one-shot SHA256 would bring the whole provider machinery, whose tables
// cost some seventeen thousand relocations at every start, so the program defines the one-shot
// itself over the plain block functions, which give the same digest.
//
// The block functions read OpenSSL's processor capability words and wipe their state with
// OPENSSL_cleanse. Both are defined here (the words all clear, the wipe with the C library's
// explicit_bzero) to keep out the archive member that defines them, whose start-up code probes
// the processor at every start of the program (a tenth of a millisecond of a request); the
// digest is then computed by the block functions' plain x86-64 code, which the rare long pipe
// name that needs it can afford.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <string.h>
#include <unicode/uchar.h>

namespace vantora::core {

// Never called; kept so the link resolves the name first.
[[gnu::used]] void* const kStaticRuntime[] = {reinterpret_cast<void*>(&u_foldCase)};

}  // namespace vantora::core

extern "C" {
[[gnu::visibility("hidden")]] unsigned int OPENSSL_ia32cap_P[4] = {};

void OPENSSL_cleanse(void* data, size_t size) { explicit_bzero(data, size); }
}

extern "C" unsigned char* SHA256(const unsigned char* data, size_t size, unsigned char* digest) {
  // OpenSSL's contract: without a buffer the digest goes to a static one.
  static unsigned char own[SHA256_DIGEST_LENGTH];
  if (digest == nullptr) digest = own;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data, size);
  SHA256_Final(digest, &ctx);
  explicit_bzero(&ctx, sizeof ctx);
  return digest;
}
