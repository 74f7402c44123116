// vantora-sign: signs files the way this platform's signer check expects, for tests and
// developer builds.
//   vantora-sign make-cert <dir> <name> [days]   writes <name>.cert.pem and <name>.key.pem and
//                                                prints the certificate's SHA-256 (the pin)
//   vantora-sign sign <cert.pem> <key.pem> <file>...   writes <file>.sig beside each file
//   vantora-sign verify <sha256> <file>            exit 0 when the file is accepted
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/internal/winsign/winsign.h"

namespace {

int Usage() {
  std::cerr << "usage: vantora-sign make-cert <dir> <name> [days]\n"
               "       vantora-sign sign <cert.pem> <key.pem> <file>...\n"
               "       vantora-sign verify <sha256> <file>\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantora::winsign;
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "make-cert" && (argc == 4 || argc == 5)) {
    const long days = argc == 5 ? std::strtol(argv[4], nullptr, 10) : 365;
    auto signer = MakeSelfSignedSigner(argv[2], argv[3], std::chrono::hours(24 * days));
    if (!signer) {
      std::cerr << signer.error().Text() << "\n";
      return 1;
    }
    std::cout << signer->cert_sha256 << "\n";
    return 0;
  }
  if (command == "sign" && argc >= 5) {
    for (int i = 4; i < argc; ++i) {
      if (auto s = SignDetached(argv[i], argv[2], argv[3]); !s) {
        std::cerr << s.error().Text() << "\n";
        return 1;
      }
    }
    return 0;
  }
  if (command == "verify" && argc == 4) {
    if (auto s = VerifyAuthenticode(argv[3], argv[2]); !s) {
      std::cerr << s.error().Text() << "\n";
      return 1;
    }
    return 0;
  }
  return Usage();
}
