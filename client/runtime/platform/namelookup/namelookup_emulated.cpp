// Picks the resolver's backend from <machine root>/net/resolver.json and answers from its table
// when it says {"backend": "emulated"}.
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/platform/namelookup/namelookup.h"
#include "client/runtime/platform/namelookup/namelookup_linux.h"

namespace vantora::platform::namelookup {
namespace {

// Setters, lookups and the dump all take the path from here, so an answer written by one is what
// the others read.
std::filesystem::path TablePath() { return MachinePath("net/resolver.json"); }

// The table as the last lookup read it: the many lookups of one connect parse it once, and a
// table replaced or changed since is read again by the next lookup.
CachedTable& LookupTable() {
  // The language runs this initialiser once even when several threads make their first lookup
  // together, so they all share one cache.
  static CachedTable* table = new CachedTable();  // never destroyed: lookups may outlive main
  return *table;
}

// Names are matched as DNS matches them: without case and without the root's trailing dot.
std::string Key(std::string_view name) {
  // One dot at most is removed: "EDGE.example.COM." becomes "edge.example.com", while a name
  // ending in two dots keeps one. SetEmulatedAnswer and FromTable must both pass names through
  // here, because a table key stored with capitals or a trailing dot is not matched.
  if (name.ends_with('.')) name.remove_suffix(1);
  return strings::AsciiLower(name);
}

bool OfFamily(const netaddr::Address& a, Family family) {
  // For a single family the two comparisons have to agree: kIPv6 with an IPv6 address gives false
  // == false, a match, and kIPv6 with an IPv4 address gives false == true, no match.
  return family == Family::kAny || (family == Family::kIPv4) == a.Is4();
}

Error TableError(std::string_view why) {
  return Error::Win(win::kErrorInvalidData, "net/resolver.json: " + std::string(why));
}

// Gives the stored list as it stands, with both families and any duplicates, and leaves the
// narrowing to OfFamilyOnce. An empty list is a success here and becomes 11004 there, which keeps
// a known name without addresses apart from an unknown name.
Result<std::vector<netaddr::Address>> FromTable(const nlohmann::json& table,
                                                const std::string& host) {
  auto answers = table.find("answers");
  // A missing or null "answers" reads as a table without names, so the lookup fails as an unknown
  // host and not as invalid data.
  if (answers == table.end() || answers->is_null()) {
    return Error::Win(win::kWsaHostNotFound, "resolve " + host + ": unknown name");
  }
  if (!answers->is_object()) return TableError("answers is not an object");
  auto entry = answers->find(Key(host));
  if (entry == answers->end()) {
    return Error::Win(win::kWsaHostNotFound, "resolve " + host + ": unknown name");
  }
  if (!entry->is_array()) return TableError("an answer is not a list");
  std::vector<netaddr::Address> out;
  // One bad item fails the whole answer, even when the addresses before it parsed, so a caller
  // does not get a shortened list.
  for (const nlohmann::json& item : *entry) {
    if (!item.is_string()) return TableError("an address is not text");
    Result<netaddr::Address> a = netaddr::Address::Parse(item.get<std::string>());
    if (!a) return TableError("an address does not parse");
    out.push_back(*a);
  }
  return out;
}

Status ChangeTable(const std::function<void(nlohmann::json&)>& change) {
  return UpdateTable(TablePath(), [&](nlohmann::json& table) -> Status {
    // Indexing an array, number or string by key throws in nlohmann::json, so such a table is
    // replaced by an empty object first and its old content is dropped.
    if (!table.is_object()) table = nlohmann::json::object();
    change(table);
    return OkStatus();
  });
}

// The table's backend: emulated (true), the system's (false), or a table that names another.
Result<bool> EmulatedBackend(const nlohmann::json& table) {
  // A missing or null backend means the system's resolver. Any other value, a misspelt name or a
  // number alike, is an error, so a typing slip in the table does not quietly send lookups to the
  // system.
  auto backend = table.find("backend");
  const bool emulated = backend != table.end() && *backend == "emulated";
  if (backend != table.end() && !backend->is_null() && !emulated && *backend != "system") {
    return TableError("unknown backend");
  }
  return emulated;
}

// The addresses of `found` of the family asked for, each once; 11004 when none is left.
Result<std::vector<netaddr::Address>> OfFamilyOnce(const std::vector<netaddr::Address>& found,
                                                   Family family, const std::string& name) {
  std::vector<netaddr::Address> out;
  for (const netaddr::Address& a : found) {
    if (OfFamily(a, family) && std::find(out.begin(), out.end(), a) == out.end()) {
      out.push_back(a);
    }
  }
  if (out.empty()) return Error::Win(win::kWsaNoData, "resolve " + name + ": no address");
  return out;
}

}  // namespace

Result<std::vector<netaddr::Address>> Resolve(const Context& ctx, std::string_view host,
                                              Family family) {
  if (host.empty()) return Error::Win(win::kErrorInvalidParameter, "resolve: empty name");
  if (Status s = ctx.Check(); !s) return s.error();
  // A literal returns before the fault point and the table read, so neither an injected resolve
  // fault nor an unreadable table affects it.
  if (Result<netaddr::Address> literal = netaddr::Address::Parse(host)) {
    if (!OfFamily(*literal, family)) {
      return Error::Win(win::kWsaNoData, "resolve " + std::string(host) + ": other family");
    }
    return std::vector<netaddr::Address>{*literal};
  }
  const std::string name(host);
  // Placed ahead of the choice of backend, so an injected delay or failure applies to emulated and
  // system lookups alike.
  if (Status s = FaultPoint(ctx, kOpResolve, name); !s) return s.error();

  // The shared pointer keeps this parsed table alive until the function returns, so the reference
  // taken from it stays valid while other threads look up names.
  Result<std::shared_ptr<const nlohmann::json>> table = LookupTable().Read(TablePath());
  if (!table) return table.error();
  const nlohmann::json& answers = **table;
  Result<bool> emulated = EmulatedBackend(answers);
  if (!emulated) return emulated.error();
  Result<std::vector<netaddr::Address>> found =
      *emulated ? FromTable(answers, name) : SystemResolve(ctx, name, family);
  if (!found) return found.error();
  return OfFamilyOnce(*found, family, name);
}

Result<std::vector<netaddr::Address>> ResolveFromNameServers(const Context& ctx,
                                                             std::string_view host,
                                                             Family family) {
  if (host.empty()) return Error::Win(win::kErrorInvalidParameter, "resolve: empty name");
  if (Status s = ctx.Check(); !s) return s.error();
  const std::string name(host);
  if (Status s = FaultPoint(ctx, kOpResolve, name); !s) return s.error();
  Result<std::shared_ptr<const nlohmann::json>> table = LookupTable().Read(TablePath());
  if (!table) return table.error();
  Result<bool> emulated = EmulatedBackend(**table);
  if (!emulated) return emulated.error();
  if (!*emulated) {
    return Error::Win(kErrorNotSupported,
                      "resolve " + name + ": the system's resolver cannot be asked past its "
                      "hosts file and caches");
  }
  Result<std::vector<netaddr::Address>> found = FromTable(**table, name);
  if (!found) return found.error();
  return OfFamilyOnce(*found, family, name);
}

// Replaces the name's whole list and also selects the emulated backend, so it undoes an earlier
// UseSystemLookup.
Status SetEmulatedAnswer(std::string_view name, const std::vector<netaddr::Address>& addresses) {
  if (name.empty()) return Error::Win(win::kErrorInvalidParameter, "resolver: empty name");
  // Made an array explicitly: with no addresses a default value would be stored as null, which
  // FromTable rejects because it is not a list.
  nlohmann::json list = nlohmann::json::array();
  for (const netaddr::Address& a : addresses) list.push_back(a.ToString());
  return ChangeTable([&](nlohmann::json& table) {
    table["backend"] = "emulated";
    table["answers"][Key(name)] = list;
  });
}

// The backend stays emulated, so afterwards names are unknown to Resolve instead of being passed
// to the system's resolver.
Status ClearEmulatedAnswers() {
  return ChangeTable([](nlohmann::json& table) {
    table["backend"] = "emulated";
    table["answers"] = nlohmann::json::object();
  });
}

Status UseSystemLookup() {
  // The answers stay in the table unused, and the next SetEmulatedAnswer brings them back into use
  // along with its own.
  return ChangeTable([](nlohmann::json& table) { table["backend"] = "system"; });
}

Result<std::string> DumpEmulatedTable() {
  // Read through ReadTable and not through the lookups' cache, so dumping does not touch what
  // lookups share.
  Result<nlohmann::json> table = ReadTable(TablePath());
  if (!table) return table.error();
  return table->dump(2);
}

}  // namespace vantora::platform::namelookup
