// The system DNS probe's native functions over the name lookup port: a query runs on a thread
// of its own, bounded by a cancel of its own, and completes through the process-wide callback
// with an answer-section A record per address, as the system's DNS client reports them. The
// query asks the DNS client's name servers alone (the port's ResolveFromNameServers), as the
// probe's options ask: a client that cannot leave its hosts file and caches out fails the query
// instead of answering from them.
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/networkhost/dns/system_probe.h"
#include "client/runtime/platform/namelookup/namelookup.h"

namespace vantora::networkhost::dns {
namespace {

constexpr int32_t kErrorCancelled = 1223;
constexpr int32_t kDNSErrorNameDoesNotExist = 9003;
constexpr int32_t kDNSInfoNoRecords = 9501;
constexpr int32_t kErrorInternal = 1359;

// The DNS client's status for a failed lookup of the port.
int32_t FailureStatus(const Error& error) {
  const std::optional<uint32_t> code = error.WinCode();
  if (!code) return kErrorInternal;
  if (*code == win::kWsaHostNotFound) return kDNSErrorNameDoesNotExist;
  if (*code == win::kWsaNoData) return kDNSInfoNoRecords;
  return static_cast<int32_t>(*code);
}

struct Cancels {
  std::mutex mu;
  std::map<uint64_t, CancelScope> running;
};

Cancels& RunningLookups() {
  static Cancels* cancels = new Cancels();
  return *cancels;
}

// A list of A records, each node and its name allocated on its own and released by Free.
SystemDNSRecord* BuildRecords(const std::u16string& name,
                              const std::vector<netaddr::Address>& addresses) {
  SystemDNSRecord* first = nullptr;
  SystemDNSRecord** link = &first;
  for (const netaddr::Address& address : addresses) {
    auto* r = new SystemDNSRecord();
    auto* text = new char16_t[name.size() + 1];
    std::copy(name.begin(), name.end(), text);
    text[name.size()] = u'\0';
    r->Name = text;
    r->Type = kDNSTypeA;
    r->DataLength = 4;
    r->Flags = kDNSSectionAnswer | kDNSCharSetUnicode;
    const std::array<uint8_t, 4> bytes = address.As4();
    std::memcpy(&r->IPv4, bytes.data(), 4);
    *link = r;
    link = &r->Next;
  }
  return first;
}

uint32_t Start(SystemDNSQuery& query) {
  const uint64_t key = query.request.Context;
  auto callback = reinterpret_cast<SystemDNSCallback>(query.request.Callback);
  ScopedContext lookup = WithCancel(Context::Background());
  const Context lookup_ctx = lookup.ctx;
  {
    Cancels& cancels = RunningLookups();
    std::lock_guard lock(cancels.mu);
    cancels.running[key] = std::move(lookup.cancel);
  }
  std::string name = strings::Utf16ToUtf8(query.name);
  std::thread([&query, key, callback, lookup_ctx, name = std::move(name)] {
    Result<std::vector<netaddr::Address>> found = platform::namelookup::ResolveFromNameServers(
        lookup_ctx, name, platform::namelookup::Family::kIPv4);
    {
      Cancels& cancels = RunningLookups();
      std::lock_guard lock(cancels.mu);
      cancels.running.erase(key);
    }
    SystemDNSResult& result = query.result;
    if (found) {
      // Answered by the name servers alone: every option of the request was honoured.
      result.Options = query.request.Options;
      result.Status = 0;
      result.Records = BuildRecords(query.name, *found);
    } else {
      result.Status = lookup_ctx.Done() ? kErrorCancelled : FailureStatus(found.error());
    }
    // The last touch of the query: after the callback it may be gone.
    callback(key, &query.result);
  }).detach();
  return kDNSRequestPending;
}

uint32_t Cancel(SystemDNSQuery& query) {
  Cancels& cancels = RunningLookups();
  std::lock_guard lock(cancels.mu);
  auto it = cancels.running.find(query.request.Context);
  if (it != cancels.running.end()) it->second.Cancel();
  return 0;
}

void Free(SystemDNSRecord* records) {
  while (records != nullptr) {
    SystemDNSRecord* next = records->Next;
    delete[] records->Name;
    delete records;
    records = next;
  }
}

}  // namespace

Result<SystemDNSFunctions> nativeSystemDNSFunctions() {
  return SystemDNSFunctions{Start, Cancel, Free, &systemDNSComplete};
}

}  // namespace vantora::networkhost::dns
