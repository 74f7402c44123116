// The two functions of ICU and OpenSSL that a host request can reach: the JSON reader's case
// folding and the SHA-256 of a long pipe name. Naming them here, ahead of every library on the
// program's link line, takes them from the libraries' static archives, so the program maps
// neither library nor the C++ runtime that ICU brings along.
#include <openssl/sha.h>
#include <unicode/uchar.h>

namespace vantora::core {

// Never called; kept so the link resolves both names first.
[[gnu::used]] void* const kStaticRuntime[] = {reinterpret_cast<void*>(&u_foldCase),
                                              reinterpret_cast<void*>(&SHA256)};

}  // namespace vantora::core
