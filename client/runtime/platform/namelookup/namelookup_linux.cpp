#include "client/runtime/platform/namelookup/namelookup_linux.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform::namelookup {
namespace {

// One lookup, run by getaddrinfo on a thread of its own and shared with it, so a lookup its
// caller gives up stays alive until the thread has finished with it. glibc's own asynchronous
// lookups are not used: a gai_suspend that times out just as the lookup finishes leaves its
// waiting entry on the waiter's stack in the request, where the resolver's thread then writes
// (a crash, or a lost wake-up, seen with many lookups given up from several threads).
// The answer is written before `finished` fires and read only after it has.
struct Lookup {
  DoneSignal finished;
  int rc = EAI_SYSTEM;
  addrinfo* result = nullptr;

  Lookup() = default;
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;
};

Error GaiError(int rc, const std::string& host) {
  const std::string text = "resolve " + host + ": " + gai_strerror(rc);
  switch (rc) {
    case EAI_NONAME:
      return Error::Win(win::kWsaHostNotFound, text);
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_ADDRFAMILY:
      return Error::Win(win::kWsaNoData, text);
    default:
      return Error::Win(win::kWsaTryAgain, text);
  }
}

}  // namespace

Result<std::vector<netaddr::Address>> SystemResolve(const Context& ctx, const std::string& host,
                                                    Family family) {
  if (Status s = ctx.Check(); !s) return s.error();
  addrinfo hints{};
  hints.ai_family = family == Family::kIPv4   ? AF_INET
                    : family == Family::kIPv6 ? AF_INET6
                                              : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host, hints] {
      lookup->rc = getaddrinfo(host.c_str(), nullptr, &hints, &lookup->result);
      lookup->finished.Fire();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::Win(win::kWsaTryAgain, "resolve " + host + ": " + e.what());
  }
  // A caller that gives up leaves the thread to finish on its own and free the answer.
  if (Status s = lookup->finished.Wait(ctx); !s) return s.error();
  if (lookup->rc != 0) return GaiError(lookup->rc, host);
  std::vector<netaddr::Address> out;
  for (const addrinfo* ai = lookup->result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<uint8_t, 4> bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, 4);
      out.push_back(netaddr::Address::FromV4(bytes));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
      out.push_back(netaddr::Address::FromV6(bytes));
    }
  }
  if (out.empty()) return Error::Win(win::kWsaNoData, "resolve " + host + ": no address");
  return out;
}

}  // namespace vantora::platform::namelookup
