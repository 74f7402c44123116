// The registry source snapshot: walk, limits, digest and the native key over the registry port.
#include "client/runtime/networkhost/dns/registry_sources.h"

#include <algorithm>
#include <set>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/guard/guarded_call.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::networkhost::dns {
namespace {

// The root is depth 0, so depths 0 to 8 make nine levels. A key at depth 8 is read, but a subkey
// below it fails the snapshot.
constexpr int kMaxDepth = 8;
constexpr int64_t kMaxKeys = 1024;
constexpr int64_t kMaxValues = 4096;
constexpr uint32_t kMaxSubkeyName = 255;
constexpr uint32_t kMaxValueName = 16383;
constexpr size_t kMaxValueBytes = 65536;
constexpr int64_t kMaxCostBytes = 8 * 1024 * 1024;
constexpr std::string_view kArea = "readDNSRegistryTree";

// Running totals of one snapshot. A single instance serves both trees, so a large policy tree
// leaves less room for the local one.
struct Budget {
  int64_t keys = 0;
  int64_t values = 0;
  int64_t bytes = 0;
};

// Writes the low byte first whatever the machine's byte order; 258 becomes 02 01 00 00.
void HashUint(crypto::Sha256Hasher& hash, uint32_t v) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  hash.Update(crypto::ByteView(bytes, 4));
}

// The length prefix keeps neighbouring fields apart: without it, "ab" then "c" would hash like "a"
// then "bc".
void HashBytes(crypto::Sha256Hasher& hash, crypto::ByteView bytes) {
  HashUint(hash, static_cast<uint32_t>(bytes.size()));
  hash.Update(bytes);
}

// Hashed for an absent tree too, so absent and present-but-empty give different digests, and equal
// trees under different sources do as well.
void HashHeader(crypto::Sha256Hasher& hash, int source, bool present) {
  const uint8_t header[7] = {
      'V', 'N', 'D', 'R', 1, static_cast<uint8_t>(source), static_cast<uint8_t>(present ? 1 : 0)};
  hash.Update(crypto::ByteView(header, 7));
}

bool Live(const Context& ctx) { return !ctx.Done(); }

// Refuses an oversized key from its metadata, before anything is listed. Values are also held
// against the running total: with 4000 already read, a key with 96 more passes and one with 97
// fails. The key total is checked when a walk starts.
bool MetaWithinLimits(const DNSRegistryMeta& m, const Budget& budget) {
  return m.subkeys <= kMaxKeys && m.values <= kMaxValues && m.maxSubkeyName <= kMaxSubkeyName &&
         m.maxValueName <= kMaxValueName && m.maxValueBytes <= kMaxValueBytes &&
         budget.values + static_cast<int64_t>(m.values) <= kMaxValues;
}

// Declared ahead because WalkBody and ReadTree call each other, one level of the tree per round.
Status WalkBody(const Context& ctx, DNSRegistryKey& key, crypto::Sha256Hasher& hash, Budget& budget,
                int depth);

// Walks and closes; a close failure fails even a good walk.
Status ReadTree(const Context& ctx, std::unique_ptr<DNSRegistryKey> key, crypto::Sha256Hasher& hash,
                Budget& budget, int depth) {
  // The result is kept instead of returned at once, so the key is closed after a failed walk too.
  Status walked = GuardedCall(kArea, ErrDNSPolicyUnconfirmed.Code(),
                              [&] { return WalkBody(ctx, *key, hash, budget, depth); });
  Status closed = GuardedCall("closeDNSRegistryKey", ErrDNSPolicyUnconfirmed.Code(),
                              [&] { return key->close(); });
  if (!walked || !closed) return ErrDNSPolicyUnconfirmed;
  return OkStatus();
}

// Returns the names sorted, and only if their number matches what stat reported, so a name added
// or removed in between fails the walk.
Result<std::vector<std::string>> ListNames(DNSRegistryKey& key, bool values, uint32_t expected) {
  Result<std::vector<std::string>> names = key.names(values);
  // A "no more items" error is read as an empty list, which passes the count check only when stat
  // reported zero names.
  if (!names && !names.error().HasWinCode(win::kErrorNoMoreItems)) return ErrDNSPolicyUnconfirmed;
  std::vector<std::string> list = names ? std::move(*names) : std::vector<std::string>{};
  if (list.size() != expected || !validDNSRegistryNames(list, values)) {
    return ErrDNSPolicyUnconfirmed;
  }
  // Enumeration order is not part of the content; sorting by bytes lets equal trees give equal
  // digests.
  std::sort(list.begin(), list.end());
  return list;
}

// Takes the metadata, hashes values and then subkeys depth first, and takes the metadata again. On
// failure the hasher holds a partial encoding, which the callers drop along with the error.
Status WalkBody(const Context& ctx, DNSRegistryKey& key, crypto::Sha256Hasher& hash, Budget& budget,
                int depth) {
  if (!Live(ctx) || depth > kMaxDepth || budget.keys >= kMaxKeys) return ErrDNSPolicyUnconfirmed;
  budget.keys++;
  Result<DNSRegistryMeta> before = key.stat();
  if (!before || !MetaWithinLimits(*before, budget)) return ErrDNSPolicyUnconfirmed;
  Result<std::vector<std::string>> values = ListNames(key, true, before->values);
  if (!values) return values.error();
  Result<std::vector<std::string>> subkeys = ListNames(key, false, before->subkeys);
  if (!subkeys) return subkeys.error();

  HashUint(hash, static_cast<uint32_t>(values->size()));
  for (const std::string& name : *values) {
    if (!Live(ctx)) return ErrDNSPolicyUnconfirmed;
    // Data is checked against the size limit and its type's format before it is hashed, whichever
    // key implementation supplied it.
    Result<DNSRegistryData> data = key.value(name);
    if (!data || data->data.size() > kMaxValueBytes ||
        !validDNSRegistryData(data->type, data->data)) {
      return ErrDNSPolicyUnconfirmed;
    }
    // An estimate of the work, not of the bytes hashed: a 10-byte name with 4 bytes of data costs
    // 4 + 40 + 16 = 60. It is tested before it is added, so the total stays within the limit.
    const int64_t cost = static_cast<int64_t>(data->data.size() + 4 * name.size() + 16);
    if (budget.bytes + cost > kMaxCostBytes) return ErrDNSPolicyUnconfirmed;
    budget.values++;
    budget.bytes += cost;
    HashBytes(hash, crypto::AsBytes(name));
    // With the type in the digest, the same bytes stored under another type count as a change.
    HashUint(hash, data->type);
    HashBytes(hash, crypto::ByteView(data->data.data(), data->data.size()));
  }

  HashUint(hash, static_cast<uint32_t>(subkeys->size()));
  for (const std::string& name : *subkeys) {
    // Tested before the child is opened, so a subkey beyond the key or depth limit is not opened
    // at all.
    if (!Live(ctx) || budget.keys >= kMaxKeys || depth == kMaxDepth) {
      return ErrDNSPolicyUnconfirmed;
    }
    const int64_t cost = static_cast<int64_t>(4 * name.size() + 8);
    if (budget.bytes + cost > kMaxCostBytes) return ErrDNSPolicyUnconfirmed;
    budget.bytes += cost;
    HashBytes(hash, crypto::AsBytes(name));
    Result<std::unique_ptr<DNSRegistryKey>> child = key.child(name);
    if (!child) return ErrDNSPolicyUnconfirmed;
    // ReadTree dereferences its key, so a successful result without one has to stop here.
    if (!*child) return ErrDNSPolicyUnconfirmed;
    // Ownership moves into ReadTree, which closes the child before the next sibling is opened. At
    // most one key per level is therefore open, nine in all.
    if (Status s = ReadTree(ctx, std::move(*child), hash, budget, depth + 1); !s) return s;
  }

  // Compares counts, maximum lengths and last write time, so a value rewritten at the same size
  // during the walk still shows. Each key covers itself only; subkeys have done the same check in
  // their own walk.
  Result<DNSRegistryMeta> after = key.stat();
  if (!after || !Live(ctx) || !(*after == *before)) return ErrDNSPolicyUnconfirmed;
  return OkStatus();
}

// Reads the policy tree, then the local tree, each into its own hasher. Any failure returns an
// error, so a half-filled inventory does not leave this function.
Result<WindowsDNSRegistryInventory> SnapshotOnce(const Context& ctx,
                                                 const DNSRegistryOpener& open) {
  if (!Live(ctx) || !open) return ErrDNSPolicyUnconfirmed;
  Budget budget;
  WindowsDNSRegistryInventory out;
  for (int source = 0; source < 2; ++source) {
    if (!Live(ctx)) return ErrDNSPolicyUnconfirmed;
    // The budget runs over both trees, so one tree's count is the difference: 3 keys after policy
    // and 5 after local means 2 local keys.
    const int64_t keys_before = budget.keys;
    const int64_t values_before = budget.values;
    Result<std::unique_ptr<DNSRegistryKey>> key = open(source);
    const bool has_key = key && *key;
    bool present = false;
    crypto::Sha256Hasher hash;
    if (!key) {
      // Only this error means the tree does not exist. Access denied or any other failure must not
      // pass for absence.
      if (!key.error().Is(errDNSRegistryAbsent)) return ErrDNSPolicyUnconfirmed;
      HashHeader(hash, source, false);
    } else if (!has_key) {
      return ErrDNSPolicyUnconfirmed;
    } else {
      present = true;
      HashHeader(hash, source, true);
      if (Status s = ReadTree(ctx, std::move(*key), hash, budget, 0); !s) return s.error();
    }
    if (!Live(ctx)) return ErrDNSPolicyUnconfirmed;
    const DNSDigest digest = hash.Finish();
    const int64_t keys = budget.keys - keys_before;
    const int64_t values = budget.values - values_before;
    if (source == 0) {
      out.PolicyPresent = present;
      out.PolicyContent = digest;
      out.PolicyKeys = keys;
      out.PolicyValues = values;
    } else {
      out.LocalPresent = present;
      out.LocalContent = digest;
      out.LocalKeys = keys;
      out.LocalValues = values;
    }
  }
  // Set last, which tells a completed inventory from a default one whose trees are both absent.
  out.Read = true;
  return out;
}

// ---- The key over the registry port ----

constexpr platform::RegOpenOptions kOpenOptions{
    .access = platform::kKeyQueryValue | platform::kKeyEnumerateSubKeys,
    .open_link = true,
    .view = platform::RegView::k64};

// The Unix epoch gives 116444736000000000, and one second later gives 10000000 more. Anything
// finer than 100 ns is cut off.
uint64_t FileTime(WallTime t) {
  // 100 ns ticks since 1601-01-01.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  const int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100;
  return static_cast<uint64_t>(ticks + kEpochDelta);
}

// Owns the open handle and a copy of the context. Reads and child opens refuse once the context
// has ended; close does not look at it, so the handle can still be given back after a
// cancellation.
class NativeKey final : public DNSRegistryKey {
 public:
  NativeKey(Context ctx, platform::RegKey key) : ctx_(std::move(ctx)), key_(std::move(key)) {}

  // The child gets the same context and open options, so a subkey that is a link is opened as the
  // link, not its target.
  Result<std::unique_ptr<DNSRegistryKey>> child(std::string_view name) override {
    if (ctx_.Done() || !key_.IsOpen()) return ErrDNSPolicyUnconfirmed;
    return Open(ctx_, platform::OpenKey(key_, name, kOpenOptions));
  }
  // Closing a key that is not open is an error, which ReadTree would turn into a failed walk.
  Status close() override {
    if (!key_.IsOpen()) return ErrDNSPolicyUnconfirmed;
    if (Status s = platform::CloseKey(key_); !s) return ErrDNSPolicyUnconfirmed;
    return OkStatus();
  }
  Result<std::vector<std::string>> names(bool values) override {
    const int64_t limit = values ? kMaxValues : kMaxKeys;
    std::vector<std::string> out;
    int64_t cost = 0;
    // The count is not known here, so the loop ends only on "no more items", an error or a limit.
    for (uint32_t i = 0;; ++i) {
      if (ctx_.Done()) return ErrDNSPolicyUnconfirmed;
      Result<std::string> name = values ? NameOfValue(i) : platform::EnumSubkey(key_, i);
      if (!name) {
        if (name.error().HasWinCode(win::kErrorNoMoreItems)) break;
        return ErrDNSPolicyUnconfirmed;
      }
      // Comes after the enumeration, so exactly the limit is accepted: 1024 subkeys pass, and
      // finding a name at index 1024 fails.
      if (i >= limit) return ErrDNSPolicyUnconfirmed;
      // Registry limits count UTF-16 units, not UTF-8 bytes, so the name is converted to be
      // measured. The exact conversion also refuses malformed text.
      const std::optional<std::u16string> units = strings::Utf8ToUtf16Exact(*name);
      if (!units || units->size() > (values ? kMaxValueName : kMaxSubkeyName) ||
          units->find(u'\0') != std::u16string::npos) {
        return ErrDNSPolicyUnconfirmed;
      }
      // Local to this call and counted in UTF-16 units, apart from the snapshot's budget. A
      // 255-unit name costs 1028.
      cost += 4 * static_cast<int64_t>(units->size()) + 8;
      if (cost > kMaxCostBytes) return ErrDNSPolicyUnconfirmed;
      out.push_back(std::move(*name));
    }
    return out;
  }
  Result<DNSRegistryMeta> stat() override {
    if (ctx_.Done()) return ErrDNSPolicyUnconfirmed;
    Result<platform::RegKeyInfo> info = platform::QueryInfoKey(key_);
    if (!info) return ErrDNSPolicyUnconfirmed;
    return DNSRegistryMeta{info->subkeys,        info->values,
                           info->max_subkey_len, info->max_value_name_len,
                           info->max_value_len,  FileTime(info->last_write)};
  }
  Result<DNSRegistryData> value(std::string_view name) override {
    if (ctx_.Done()) return ErrDNSPolicyUnconfirmed;
    // The size is asked for first, so an oversized value is refused without reading its data.
    Result<platform::RegValueSize> size = platform::QueryValueSize(key_, name);
    if (!size || ctx_.Done() || size->bytes > kMaxValueBytes) return ErrDNSPolicyUnconfirmed;
    // An empty value is read with a one-byte buffer instead of a zero-sized one.
    Result<platform::RegValue> read =
        platform::QueryValue(key_, name, std::max<size_t>(size->bytes, 1));
    // Size and type must agree with the first query; a difference means the value was replaced
    // between the two calls.
    if (!read || read->data.size() != size->bytes || read->type != size->type) {
      return ErrDNSPolicyUnconfirmed;
    }
    return DNSRegistryData{std::move(read->data), read->type};
  }

  // Shared by root and child opens. A missing key gives the absent error in both cases, but only
  // SnapshotOnce accepts it; for a listed subkey that has vanished, WalkBody turns it into a
  // failure.
  static Result<std::unique_ptr<DNSRegistryKey>> Open(const Context& ctx,
                                                      Result<platform::RegKey> opened) {
    if (!opened) {
      if (opened.error().HasWinCode(win::kErrorFileNotFound)) return errDNSRegistryAbsent;
      return ErrDNSPolicyUnconfirmed;
    }
    if (!opened->IsOpen()) return ErrDNSPolicyUnconfirmed;
    return std::unique_ptr<DNSRegistryKey>(std::make_unique<NativeKey>(ctx, std::move(*opened)));
  }

 private:
  // Only the name is kept; the data is read later through value. The original error is passed on
  // because names has to recognise "no more items" in it.
  Result<std::string> NameOfValue(uint32_t index) {
    Result<platform::RegEnumValue> entry = platform::EnumValue(key_, index, kMaxValueBytes);
    if (!entry) return entry.error();
    return std::move(entry->name);
  }

  Context ctx_;
  platform::RegKey key_;
};

}  // namespace

// Repeats the native key's length and NUL checks because lists from any opener's keys pass through
// here, and adds the rules on empty names, backslashes and duplicates.
bool validDNSRegistryNames(const std::vector<std::string>& names, bool values) {
  std::set<std::string> folded;
  for (const std::string& name : names) {
    const std::optional<std::u16string> units = strings::Utf8ToUtf16Exact(name);
    if (!units || units->find(u'\0') != std::u16string::npos) return false;
    if (units->size() > (values ? kMaxValueName : kMaxSubkeyName)) return false;
    // An empty value name is the key's default value and is allowed. A subkey name needs text, and
    // a backslash in it would be taken as a path to a deeper key.
    if (!values && (name.empty() || name.find('\\') != std::string::npos)) return false;
    // Registry names ignore case, so "Foo" and "foo" in one list are duplicates and the whole list
    // is refused.
    if (!folded.insert(platform::FoldRegName(name)).second) return false;
  }
  return true;
}

// Accepts a fixed set of types with matching shapes. Link values and unknown types fall to the
// default and fail the snapshot.
bool validDNSRegistryData(uint32_t type, const std::vector<uint8_t>& data) {
  // Text as its UTF-16 units; well-formed when no surrogate stands alone.
  auto text = [&] { return strings::FromUtf16Le(data.data(), data.size()); };
  auto well_formed = [](const std::u16string& u) {
    return strings::Utf16ToUtf8Exact(u).has_value();
  };
  switch (type) {
    case platform::kRegNone:
    case platform::kRegBinary:
      return true;
    case platform::kRegSz:
    case platform::kRegExpandSz: {
      if (data.size() < 2 || data.size() % 2 != 0) return false;
      const std::u16string u = text();
      // The first NUL must be the last unit: "ab" plus NUL finds it at 2 of 3 units and passes,
      // while "a", NUL, "b", NUL finds it at 1 and fails. A missing NUL fails as well.
      if (u.find(u'\0') != u.size() - 1) return false;
      return well_formed(u);
    }
    case platform::kRegMultiSz: {
      // Four bytes are the two closing NULs of an empty list, and they keep the n - 2 index below
      // within the text.
      if (data.size() < 4 || data.size() % 2 != 0) return false;
      const std::u16string u = text();
      const size_t n = u.size();
      if (u[n - 1] != 0 || u[n - 2] != 0) return false;
      // Looks for an empty string inside the list, leaving out the final two units. The units a,
      // 0, b, 0, 0 pass; a, 0, 0, b, 0, 0 fail at i = 1. For an empty list n - 2 is 0 and the loop
      // does not run.
      for (size_t i = 0; i + 1 < n - 2; ++i) {
        if (u[i] == 0 && u[i + 1] == 0) return false;
      }
      return well_formed(u);
    }
    case platform::kRegDword:
    case platform::kRegDwordBigEndian:
      return data.size() == 4;
    case platform::kRegQword:
      return data.size() == 8;
    default:
      return false;
  }
}

Result<WindowsDNSRegistryInventory> snapshotDNSRegistrySources(const Context& ctx,
                                                               const DNSRegistryOpener& open) {
  Result<WindowsDNSRegistryInventory> out =
      GuardedCall("snapshotDNSRegistrySources", ErrDNSPolicyUnconfirmed.Code(),
                  [&] { return SnapshotOnce(ctx, open); });
  // Whatever went wrong inside, callers see one error code.
  if (!out) return ErrDNSPolicyUnconfirmed;
  return out;
}

// The per-key checks cannot see a key changing after its own walk has ended. A second full pass
// can, since counts, presence and digests must all match.
Result<WindowsDNSRegistryInventory> observeDNSRegistrySources(const Context& ctx,
                                                              const DNSRegistryOpener& open) {
  Result<WindowsDNSRegistryInventory> first = snapshotDNSRegistrySources(ctx, open);
  if (!first) return ErrDNSPolicyUnconfirmed;
  Result<WindowsDNSRegistryInventory> second = snapshotDNSRegistrySources(ctx, open);
  if (!second || !(*second == *first) || ctx.Done()) return ErrDNSPolicyUnconfirmed;
  return second;
}

Result<std::unique_ptr<DNSRegistryKey>> openDNSRegistryKey(const Context& ctx,
                                                           std::string_view path) {
  // Native path strings end at the first NUL, so a path with one inside could open a different key
  // from the one named.
  if (ctx.Done() || path.find('\0') != std::string_view::npos) return ErrDNSPolicyUnconfirmed;
  return NativeKey::Open(ctx, platform::OpenKey(platform::Hive::kLocalMachine, path, kOpenOptions));
}

Result<WindowsDNSRegistryInventory> SnapshotWindowsDNSRegistry(const Context& ctx) {
  // The lambda holds the context by reference, which is enough because the opener is used only
  // during this call. Its numbering must match SnapshotOnce, which stores source 0 as policy and
  // source 1 as local.
  return observeDNSRegistrySources(ctx, [&ctx](int source) {
    return openDNSRegistryKey(ctx, source == 1 ? kDNSLocalRegistryPath : kDNSPolicyRegistryPath);
  });
}

}  // namespace vantora::networkhost::dns
