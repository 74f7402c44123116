/*
 * Runs one asynchronous system DNS query at a time per caller and turns its outcome into a plain
 * yes or no. The probe is validated, registered under a fresh key in a process-wide table and
 * started; the completion callback finds it by that key and wakes the waiting caller, who checks
 * the result and its records. The table's lock decides who cleans up: the caller once the query is
 * joined, or the completion if the caller has given up. Registration must come before the start,
 * and the records are freed only after they were matched.
 */
#include "client/runtime/networkhost/dns/system_probe.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf16.h"

namespace vantora::networkhost::dns {
namespace {

constexpr size_t kMaxRecords = 64;
// The scan for the terminator stops here, so a name may have at most 254 characters, just enough
// for 253 and a trailing dot.
constexpr size_t kMaxRecordName = 255;

// Every registered query, from registration to its cleanup.
struct Pending {
  // Guards both maps, and is also held while a completion fires, so giving up on a query and
  // completing it cannot overlap.
  std::mutex mu;
  // This shared reference keeps a query's memory in place after its caller has returned.
  std::map<uint64_t, std::shared_ptr<SystemDNSQuery>> queries;
  // Queries whose caller stopped waiting before the completion came: the completion cleans
  // them up with the free function their caller used.
  std::map<uint64_t, std::function<void(SystemDNSRecord*)>> abandoned;
};

Pending& SystemDNSPending() {
  static Pending* pending = new Pending();  // outlives every callback thread
  return *pending;
}

std::atomic<uint64_t> g_next_key{0};

// Frees a joined or abandoned query's records and forgets it; with the pending lock held.
void CleanUpLocked(Pending& pending, uint64_t key, const std::function<void(SystemDNSRecord*)>& free) {
  // A key that is already gone is ignored, so the records of one query are freed at most once.
  auto it = pending.queries.find(key);
  if (it == pending.queries.end()) return;
  if (it->second->result.Records != nullptr && free) free(it->second->result.Records);
  it->second->result.Records = nullptr;
  pending.queries.erase(it);
}

}  // namespace

void systemDNSComplete(uint64_t key, const void* result) {
  Pending& pending = SystemDNSPending();
  std::lock_guard lock(pending.mu);
  auto it = pending.queries.find(key);
  if (it == pending.queries.end()) return;  // already cleaned up, or never ours
  SystemDNSQuery& query = *it->second;
  // The waiter is not woken here: `done` stays open, and the fault flag makes the probe fail even
  // if a correct completion follows.
  if (result != &query.result) {
    query.callbackFault = true;
    return;
  }
  query.done.Fire();
  if (auto gone = pending.abandoned.find(key); gone != pending.abandoned.end()) {
    // Moved out first, because erasing the entry destroys the function stored in it.
    const auto free = std::move(gone->second);
    pending.abandoned.erase(gone);
    CleanUpLocked(pending, key, free);
  }
}

Result<std::string> validatedSystemDNSProbe(const DNSResolverProbe& probe) {
  std::string_view name = probe.Name;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos ||
      netaddr::Address::Parse(name)) {
    return ErrSystemDNSProbe;
  }
  // For "a.example" the first pass checks "a" and continues at 2; the second finds no dot, checks
  // "example" and ends.
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    if (!validProbeLabel(name.substr(start, dot == std::string_view::npos ? dot : dot - start))) {
      return ErrSystemDNSProbe;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!validProbeAnswers(probe.Answers)) return ErrSystemDNSProbe;
  return strings::AsciiLower(name) + ".";
}

Status matchSystemDNSRecords(const SystemDNSRecord* first, std::string_view query_name,
                             const std::vector<netaddr::Address>& answers) {
  // Remembers visited nodes, so a list that loops back, such as A, B, A, is refused at the third
  // step.
  std::set<const SystemDNSRecord*> walked;
  std::set<netaddr::Address> matched;
  size_t count = 0;
  for (const SystemDNSRecord* r = first; r != nullptr; r = r->Next) {
    if (++count > kMaxRecords || !walked.insert(r).second) return ErrSystemDNSProbe;
    if (r->Name == nullptr || r->Type != kDNSTypeA || r->DataLength != 4 ||
        (r->Flags & kDNSSectionMask) != kDNSSectionAnswer ||
        (r->Flags & kDNSCharSetMask) != kDNSCharSetUnicode) {
      return ErrSystemDNSProbe;
    }
    size_t length = 0;
    while (length < kMaxRecordName && r->Name[length] != u'\0') ++length;
    if (length == kMaxRecordName) return ErrSystemDNSProbe;
    std::string name = strings::Utf16ToUtf8(std::u16string_view(r->Name, length));
    if (name.ends_with('.')) name.pop_back();
    // Both sides are compared with exactly one trailing dot, so `query_name` must already carry
    // its own.
    if (!strings::EqualsIgnoreAsciiCase(name + ".", query_name)) return ErrSystemDNSProbe;
    std::array<uint8_t, 4> bytes;
    // The value is in network order, so copying its bytes as they lie gives the octets in order on
    // any host.
    std::memcpy(bytes.data(), &r->IPv4, 4);
    const netaddr::Address address = netaddr::Address::FromV4(bytes);
    if (std::find(answers.begin(), answers.end(), address) == answers.end() ||
        !matched.insert(address).second) {
      return ErrSystemDNSProbe;
    }
  }
  // Each match is an expected address counted once, so equal sizes mean the full set; one record
  // for two expected answers gives 1 against 2 and fails.
  if (matched.empty() || matched.size() != answers.size()) return ErrSystemDNSProbe;
  return OkStatus();
}

Status checkSystemDNSWithResultFlags(const Context& ctx, const DNSRecoveryScope& scope,
                                     const DNSResolverProbe& probe, const SystemDNSFunctions& api,
                                     uint64_t extraResultFlags) {
  // Extra flags may not overlap the query options, because the result check masks them out and
  // would then lose a required bit.
  if (ctx.Done() || !api.start || !api.cancel || !api.free || api.callback == nullptr ||
      (extraResultFlags & kSystemDNSQueryOptions) != 0 || !validDNSRecoveryScope(scope)) {
    return ErrSystemDNSProbe;
  }
  const DNSResolverProbe copy{probe.Name, probe.Answers};
  Result<std::string> name = validatedSystemDNSProbe(copy);
  if (!name) return ErrSystemDNSProbe;
  // Two limits apply: this one bounds the query itself, while the caller's `ctx` bounds the wait
  // for a cancelled query to finish.
  ScopedContext bounded = WithTimeout(ctx, kSystemDNSProbeTimeout);

  auto query = std::make_shared<SystemDNSQuery>();
  query->scope = scope;
  query->name = strings::Utf8ToUtf16(*name);
  const uint64_t key = ++g_next_key;
  if (key == 0) return ErrSystemDNSProbe;
  // Points into the query's own string, which must not be changed from here on.
  query->request.Name = query->name.c_str();
  query->request.Callback = reinterpret_cast<void*>(api.callback);
  query->request.Context = key;
  query->result.Version = 1;

  Pending& pending = SystemDNSPending();
  {
    // Done before the start, since the completion may arrive on another thread before `start`
    // returns.
    std::lock_guard lock(pending.mu);
    pending.queries[key] = query;
  }
  // Only a joined query is cleaned up: one the system may still write into stays registered.
  bool joined = false;
  struct Cleanup {
    Pending& pending;
    uint64_t key;
    const SystemDNSFunctions& api;
    bool& joined;
    ~Cleanup() {
      if (!joined) return;
      std::lock_guard lock(pending.mu);
      CleanUpLocked(pending, key, api.free);
    }
  } cleanup{pending, key, api, joined};

  // Nothing was handed to the system yet, so the query can be cleaned up at once.
  if (bounded.ctx.Done()) {
    joined = true;
    return ErrSystemDNSProbe;
  }
  const uint32_t status = api.start(*query);
  uint32_t cancel_status = 0;
  if (status != kDNSRequestPending) {
    query->done.Fire();  // no completion will come
  } else if (!query->done.Wait(bounded.ctx)) {
    if (!query->done.Fired()) cancel_status = api.cancel(*query);
    // The system completes a cancelled query through the callback. A completion that never
    // comes is waited for only while the caller's context lives; the query then stays
    // registered and is cleaned up by its completion, if one ever arrives.
    if (!query->done.Wait(ctx)) {
      // Checked again under the lock that completions hold: either the completion has fired and
      // this caller cleans up, or it will find the abandoned entry and do so itself.
      std::lock_guard lock(pending.mu);
      if (!query->done.Fired()) {
        pending.abandoned[key] = api.free;
        return ErrSystemDNSProbe;
      }
    }
  }
  joined = true;
  // A completion that arrives after the time limit fails the probe, even if its records are right.
  if (bounded.ctx.Done() || cancel_status != 0 || query->callbackFault) return ErrSystemDNSProbe;
  const SystemDNSResult& result = query->result;
  if ((status != 0 && status != kDNSRequestPending) || result.Version != 1 || result.Status != 0 ||
      (result.Options & ~extraResultFlags) != kSystemDNSQueryOptions ||
      result.Reserved != nullptr) {
    return ErrSystemDNSProbe;
  }
  // The match finishes before the cleanup object is destroyed, so the records are still there
  // while they are read.
  return matchSystemDNSRecords(result.Records, *name, copy.Answers);
}

Status checkSystemDNS(const Context& ctx, const DNSRecoveryScope& scope,
                      const DNSResolverProbe& probe) {
  if (ctx.Done() || !validatedSystemDNSProbe(probe)) return ErrSystemDNSProbe;
  Result<SystemDNSFunctions> api = nativeSystemDNSFunctions();
  if (!api) return ErrSystemDNSProbe;
  return checkSystemDNSWithResultFlags(ctx, scope, probe, *api, 0);
}

Status systemDNSQueriesRetired(const Context& ctx, const DNSRecoveryScope& scope) {
  if (ctx.Done() || !validDNSRecoveryScope(scope)) return ErrSystemDNSProbe;
  Pending& pending = SystemDNSPending();
  std::lock_guard lock(pending.mu);
  for (const auto& [key, query] : pending.queries) {
    // Abandoned queries are still in this table, so they hold back their scope until their
    // completion arrives.
    if (query->scope == scope) return ErrSystemDNSProbe;
  }
  return OkStatus();
}

}  // namespace vantora::networkhost::dns
