#include "client/runtime/platform/namelookup/namelookup_linux.h"

#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform::namelookup {
namespace {

// One asynchronous lookup. glibc keeps pointers into it until the lookup has finished, so a
// lookup given up by its caller stays alive in the abandoned list below until then.
struct Lookup {
  std::string host;
  addrinfo hints{};
  gaicb request{};
  std::array<gaicb*, 1> list{};

  Lookup(std::string name, Family family) : host(std::move(name)) {
    hints.ai_family = family == Family::kIPv4   ? AF_INET
                      : family == Family::kIPv6 ? AF_INET6
                                                : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address rather than one per socket type
    request.ar_name = host.c_str();
    request.ar_request = &hints;
    list[0] = &request;
  }
  ~Lookup() {
    if (request.ar_result != nullptr) freeaddrinfo(request.ar_result);
  }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  bool Finished() { return gai_error(&request) != EAI_INPROGRESS; }
};

std::mutex& AbandonedMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::unique_ptr<Lookup>>& Abandoned() {
  static auto* list = new std::vector<std::unique_ptr<Lookup>>();
  return *list;
}

// Frees the given-up lookups that have finished since.
void ReapAbandoned() {
  std::lock_guard lock(AbandonedMutex());
  std::erase_if(Abandoned(), [](const std::unique_ptr<Lookup>& l) { return l->Finished(); });
}

void Abandon(std::unique_ptr<Lookup> lookup) {
  if (gai_cancel(&lookup->request) == EAI_CANCELED || lookup->Finished()) return;
  std::lock_guard lock(AbandonedMutex());
  Abandoned().push_back(std::move(lookup));
}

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

// How long one wait for the lookup lasts before the context is looked at again.
constexpr std::chrono::milliseconds kPollSlice{20};

}  // namespace

Result<std::vector<netaddr::Address>> SystemResolve(const Context& ctx, const std::string& host,
                                                    Family family) {
  if (Status s = ctx.Check(); !s) return s.error();
  ReapAbandoned();

  auto lookup = std::make_unique<Lookup>(host, family);
  sigevent none{};
  none.sigev_notify = SIGEV_NONE;
  if (int rc = getaddrinfo_a(GAI_NOWAIT, lookup->list.data(), 1, &none); rc != 0) {
    return GaiError(rc, host);
  }
  while (!lookup->Finished()) {
    if (ctx.Done()) {
      Abandon(std::move(lookup));
      return *ctx.Err();
    }
    Duration slice = kPollSlice;
    if (std::optional<Duration> left = ctx.Remaining()) slice = std::min(slice, *left);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
    timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    const gaicb* const pending[] = {&lookup->request};
    gai_suspend(pending, 1, &wait);  // returns early when the lookup finishes
  }

  const int rc = gai_error(&lookup->request);
  if (rc != 0) return GaiError(rc, host);
  std::vector<netaddr::Address> out;
  for (const addrinfo* ai = lookup->request.ar_result; ai != nullptr; ai = ai->ai_next) {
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
