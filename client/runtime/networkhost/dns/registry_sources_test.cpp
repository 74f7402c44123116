/*
 * Checks the inventory and content digests taken of two DNS registry trees, policy (source 0) and
 * local (source 1). The first tests seed an emulated registry and call Snapshot, comparing digests
 * with bytes that Layout builds by hand. The later ones pass observeDNSRegistrySources an opener
 * that serves Node trees through MemoryKey, so enumeration order, limits and changes during a walk
 * can be set exactly. The keys of one run share a Walk, whose open-key count must be back at zero
 * when the run ends, whether it passed or failed.
 */
#include "client/runtime/networkhost/dns/registry_sources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "client/runtime/internal/crypto/digest.h"
#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/registry/reg_patch.h"
#include "client/runtime/platform/registry/registry.h"

namespace vantora::networkhost::dns {
namespace {

const std::string kPolicy = "HKLM\\" + std::string(kDNSPolicyRegistryPath);
const std::string kLocal = "HKLM\\" + std::string(kDNSLocalRegistryPath);

// The digest input as the layout gives it, built here independently of the walk.
struct Layout {
  std::vector<uint8_t> bytes;
  // Appends the four bytes lowest first, whatever the host's byte order: U32(5) gives 05 00 00 00.
  Layout& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Adds neither a length nor a terminator; where the layout has a length, the caller writes it
  // first with U32.
  Layout& Raw(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // Seven bytes: the four letters, a constant 1, the source (0 policy, 1 local) and whether the
  // root is present. The source byte keeps equal trees in the two places from having equal
  // digests.
  Layout& Header(uint8_t source, uint8_t present) {
    Raw("VNDR");
    bytes.push_back(1);
    bytes.push_back(source);
    bytes.push_back(present);
    return *this;
  }
  DNSDigest Digest() const { return crypto::Sha256(crypto::ByteView(bytes.data(), bytes.size())); }
};

Result<WindowsDNSRegistryInventory> Snapshot() {
  return SnapshotWindowsDNSRegistry(Context::Background());
}

class RegistrySnapshotTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so no test starts with keys seeded by
  // another.
  platform::machine_test::TempMachineRoot root_;
};

TEST_F(RegistrySnapshotTest, BothRootsAbsentGiveTheHeaderDigests) {
  Result<WindowsDNSRegistryInventory> inv = Snapshot();
  ASSERT_TRUE(inv) << inv.error().Text();
  // Absence is a successful reading. An absent root is the header alone with a present byte of 0
  // and no counts after it, so the two digests here differ only by the source byte.
  EXPECT_TRUE(inv->Read);
  EXPECT_FALSE(inv->PolicyPresent);
  EXPECT_FALSE(inv->LocalPresent);
  EXPECT_EQ(inv->PolicyKeys + inv->PolicyValues + inv->LocalKeys + inv->LocalValues, 0);
  EXPECT_EQ(inv->PolicyContent, Layout().Header(0, 0).Digest());
  EXPECT_EQ(inv->LocalContent, Layout().Header(1, 0).Digest());
  // The same value worked out by hand from the seven header bytes.
  EXPECT_EQ(crypto::HexEncode(crypto::ByteView(inv->PolicyContent.data(), 32)),
            "64a3f8049d71124708e720f19b5a72495fbb84271a7ffc234503b34724ecaacb");
  EXPECT_NE(inv->PolicyContent, inv->LocalContent);
}

TEST_F(RegistrySnapshotTest, APresentEmptyRootIsTwoZeroCounts) {
  ASSERT_TRUE(platform::SeedRegistry({{kPolicy, nlohmann::json::object()}}));
  Result<WindowsDNSRegistryInventory> inv = Snapshot();
  ASSERT_TRUE(inv) << inv.error().Text();
  EXPECT_TRUE(inv->PolicyPresent);
  // The root itself counts as a key, so an empty tree has one key and no values.
  EXPECT_EQ(inv->PolicyKeys, 1);
  EXPECT_EQ(inv->PolicyValues, 0);
  // The two zeros are the value count and the subkey count. They and the present byte make 15
  // bytes against 7 for an absent root, so creating an empty key changes the digest.
  EXPECT_EQ(inv->PolicyContent, Layout().Header(0, 1).U32(0).U32(0).Digest());
  EXPECT_EQ(inv->LocalContent, Layout().Header(1, 0).Digest());
}

TEST_F(RegistrySnapshotTest, ContentIsEncodedInNameOrderWithSubkeys) {
  ASSERT_TRUE(platform::SeedRegistry({{kLocal,
                                       {{"b", {{"type", "REG_DWORD"}, {"data", 1u}}},
                                        {"A", {{"type", "REG_BINARY"}, {"data", "ff"}}}}},
                                      {kLocal + "\\Rule1", nlohmann::json::object()}}));
  Result<WindowsDNSRegistryInventory> inv = Snapshot();
  ASSERT_TRUE(inv) << inv.error().Text();
  // The root and Rule1.
  EXPECT_EQ(inv->LocalKeys, 2);
  EXPECT_EQ(inv->LocalValues, 2);
  Layout want;
  // After the header comes the root's value count, here 2.
  want.Header(1, 1).U32(2);
  // A value is name length, name, type, data length, data. For A that is 01 00 00 00, 41, 03 00 00
  // 00 (REG_BINARY), 01 00 00 00, ff.
  want.U32(1).Raw("A").U32(3).U32(1).Raw("\xff");
  // The string is built with an explicit length of 4 because the literal holds zero bytes; passed
  // as a plain literal it would end after the first byte.
  want.U32(1).Raw("b").U32(4).U32(4).Raw(std::string("\x01\x00\x00\x00", 4));
  // One subkey: name length and name, then its own body in the same form as the root's, here no
  // values and no subkeys. The lengths and counts mark where one part ends and the next begins.
  want.U32(1).U32(5).Raw("Rule1").U32(0).U32(0);
  EXPECT_EQ(inv->LocalContent, want.Digest());

  // The same content in the other tree has another digest (the source byte).
  platform::machine_test::TempMachineRoot other;
  ASSERT_TRUE(platform::SeedRegistry({{kPolicy,
                                       {{"b", {{"type", "REG_DWORD"}, {"data", 1u}}},
                                        {"A", {{"type", "REG_BINARY"}, {"data", "ff"}}}}},
                                      {kPolicy + "\\Rule1", nlohmann::json::object()}}));
  Result<WindowsDNSRegistryInventory> moved = Snapshot();
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->PolicyContent, inv->LocalContent);
}

TEST_F(RegistrySnapshotTest, RenamingAValueOnlyInCaseChangesTheDigest) {
  ASSERT_TRUE(platform::SeedRegistry(
      {{kPolicy, {{"EnableMulticast", {{"type", "REG_DWORD"}, {"data", 0u}}}}}}));
  Result<WindowsDNSRegistryInventory> before = Snapshot();
  ASSERT_TRUE(before);
  platform::machine_test::TempMachineRoot other;
  // Both names have 15 letters and the same type and data, so only the bytes of E and M differ.
  // The digest must therefore take the name as stored, not a folded form, although the registry
  // treats the two as one name.
  ASSERT_TRUE(platform::SeedRegistry(
      {{kPolicy, {{"enablemulticast", {{"type", "REG_DWORD"}, {"data", 0u}}}}}}));
  Result<WindowsDNSRegistryInventory> after = Snapshot();
  ASSERT_TRUE(after);
  EXPECT_NE(before->PolicyContent, after->PolicyContent);
  EXPECT_EQ(before->PolicyValues, after->PolicyValues);
}

TEST_F(RegistrySnapshotTest, AWriteDuringTheWalkIsUnconfirmed) {
  ASSERT_TRUE(platform::SeedRegistry({{kPolicy,
                                       {{"A", {{"type", "REG_DWORD"}, {"data", 1u}}},
                                        {"B", {{"type", "REG_DWORD"}, {"data", 2u}}}}}}));
  // Just before the second value is read, another writer adds a value to the key.
  nlohmann::json patch = {
      {"set_value", {{"key", kPolicy}, {"name", "C"}, {"type", "REG_DWORD"}, {"data", 3u}}}};
  // The rule applies the patch from within the snapshot's own registry calls, so the write lands
  // in the middle of the walk without the test needing a second thread.
  ASSERT_TRUE(
      platform::AddFaultRule(platform::MutateRule("registry.query_value", 3, patch.dump())));
  Result<WindowsDNSRegistryInventory> inv = Snapshot();
  // A tree that changed underway gives an error rather than an inventory mixing old and new
  // content.
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().Text(), "dns_policy_unconfirmed");
  // Left alone, the changed tree reads again.
  EXPECT_TRUE(Snapshot());
}

TEST_F(RegistrySnapshotTest, ContentTheRulesRefuseFailsTheSnapshot) {
  // Sets the type number and the bytes directly, so a case can hold data that is malformed for its
  // type.
  auto raw = [](uint32_t type, std::string hex) {
    return nlohmann::json{{"type", type}, {"hex", hex}};
  };
  // Strings are UTF-16LE: 4100 is "A" and 0000 ends it, while 00dc is a low surrogate with no
  // partner. In a REG_MULTI_SZ a further 0000 closes the list, so 4100 0000 0000 4200 has an empty
  // string before "B". Two hex digits make a byte, so 2 * 65536 characters give 65536 bytes, the
  // largest size accepted, and one byte more is refused.
  struct Case {
    std::string name;
    nlohmann::json value;
    bool ok;
  } cases[] = {
      {"REG_SZ without terminator", raw(1, "4100"), false},
      {"REG_SZ with its terminator", raw(1, "41000000"), true},
      {"REG_SZ with a lone surrogate", raw(1, "00dc0000"), false},
      {"REG_MULTI_SZ with an empty string inside", raw(7, "410000000000420000000000"),
       false},
      {"REG_MULTI_SZ empty list", raw(7, "00000000"), true},
      {"REG_MULTI_SZ of two strings",
       raw(7,
           "410000004200000000"
           "00"),
       true},
      {"REG_DWORD of 3 bytes", raw(4, "010203"), false},
      {"REG_QWORD of 8 bytes", raw(11, "0102030405060708"), true},
      {"REG_LINK", raw(6, "4100"), false},
      {"REG_RESOURCE_LIST", raw(8, "00"), false},
      {"type 12", raw(12, ""), false},
      {"65536 bytes", raw(3, std::string(2 * 65536, 'a')), true},
      {"65537 bytes", raw(3, std::string(2 * 65537, 'a')), false},
  };
  for (const Case& c : cases) {
    // A root per case, so a value refused in one case is not still there for the next.
    platform::machine_test::TempMachineRoot root;
    ASSERT_TRUE(platform::SeedRegistry({{kLocal, {{"V", c.value}}}})) << c.name;
    EXPECT_EQ(static_cast<bool>(Snapshot()), c.ok) << c.name;
  }
}

TEST_F(RegistrySnapshotTest, TheDefaultValueNameIsAccepted) {
  // The empty name is the key's default value and is legal, unlike an empty subkey name, which the
  // walk refuses further down.
  ASSERT_TRUE(platform::SeedRegistry({{kPolicy, {{"", {{"type", "REG_SZ"}, {"data", "x"}}}}}}));
  Result<WindowsDNSRegistryInventory> inv = Snapshot();
  ASSERT_TRUE(inv) << inv.error().Text();
  EXPECT_EQ(inv->PolicyValues, 1);
}

TEST_F(RegistrySnapshotTest, ALinkKeyIsOpenedAsItselfAndRefused) {
  // The link's target exists and is empty, which would be accepted if it were walked. The failure
  // at the end therefore shows that the link was not followed.
  ASSERT_TRUE(platform::SeedRegistry({{"HKLM\\SOFTWARE\\Elsewhere", nlohmann::json::object()}}));
  Result<platform::RegKey> parent = platform::OpenKey(
      platform::Hive::kLocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters",
      {.access = platform::kKeyAllAccess});
  // The link can only be created under an open parent, and a new root may not hold this path yet,
  // so it is created and then opened with the access needed.
  if (!parent) {
    ASSERT_TRUE(platform::CreateKey(platform::Hive::kLocalMachine,
                                    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters"));
    parent = platform::OpenKey(platform::Hive::kLocalMachine,
                               "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters",
                               {.access = platform::kKeyAllAccess});
  }
  ASSERT_TRUE(parent);
  ASSERT_TRUE(platform::CreateLinkKey(*parent, "DnsPolicyConfig", "HKLM\\SOFTWARE\\Elsewhere"));
  EXPECT_FALSE(Snapshot());
}

TEST_F(RegistrySnapshotTest, ARootThatCannotBeOpenedIsAFailureNotAbsence) {
  ASSERT_TRUE(platform::SeedRegistry({{kPolicy, nlohmann::json::object()}}));
  // The key is there but opening it is denied. Treating that like a missing key would report a
  // policy as absent when it merely could not be read.
  platform::FaultRule denied = platform::FailRule("registry.open_key", win::kErrorAccessDenied);
  denied.match = "DNSClient";
  ASSERT_TRUE(platform::AddFaultRule(denied));
  EXPECT_FALSE(Snapshot());
}

// ---- The walk over an in-memory tree ----

struct Node {
  // Vectors keep insertion order and allow names that a real registry could not hold side by side,
  // such as "Name" and "NAME".
  std::vector<std::pair<std::string, DNSRegistryData>> values;
  std::vector<std::pair<std::string, std::shared_ptr<Node>>> subkeys;
  // Reported by stat; a test raises it to stand for a write to the key.
  uint64_t modified = 1;
};

// Shared by the keys of one run through a plain pointer, so it must outlive them. The fixed seed
// makes a shuffled run repeatable, and since the generator moves on with each listing, the keys
// are not all shuffled alike.
struct Walk {
  std::mt19937 shuffle{1};
  bool shuffled = false;
  int open_keys = 0;
};

class MemoryKey final : public DNSRegistryKey {
 public:
  // Counted up here and down in close(), not in a destructor, so a key that is dropped without
  // being closed leaves the count above zero.
  MemoryKey(std::shared_ptr<Node> node, Walk* walk) : node_(std::move(node)), walk_(walk) {
    walk_->open_keys++;
  }
  // Matches the name exactly and shares the child's Node, so a change made to the tree shows
  // through keys that are already open.
  Result<std::unique_ptr<DNSRegistryKey>> child(std::string_view name) override {
    for (auto& [n, sub] : node_->subkeys) {
      if (n == name)
        return std::unique_ptr<DNSRegistryKey>(std::make_unique<MemoryKey>(sub, walk_));
    }
    return Error::Win(win::kErrorFileNotFound, "gone");
  }
  Status close() override {
    walk_->open_keys--;
    return OkStatus();
  }
  // True lists value names, false lists subkey names; both are shuffled when the run asks for it.
  Result<std::vector<std::string>> names(bool values) override {
    std::vector<std::string> out;
    if (values) {
      for (auto& v : node_->values) out.push_back(v.first);
    } else {
      for (auto& k : node_->subkeys) out.push_back(k.first);
    }
    if (walk_->shuffled) std::shuffle(out.begin(), out.end(), walk_->shuffle);
    return out;
  }
  Result<DNSRegistryMeta> stat() override {
    // The counts are taken from the node at the time of the call, not when the key was opened.
    DNSRegistryMeta m;
    m.subkeys = static_cast<uint32_t>(node_->subkeys.size());
    m.values = static_cast<uint32_t>(node_->values.size());
    m.modified = node_->modified;
    return m;
  }
  Result<DNSRegistryData> value(std::string_view name) override {
    for (auto& [n, data] : node_->values) {
      if (n == name) return data;
    }
    return Error::Win(win::kErrorFileNotFound, "gone");
  }

 private:
  std::shared_ptr<Node> node_;
  Walk* walk_;
};

// Stores the low byte only, enough for the numbers used here: 99 becomes 63 00 00 00.
DNSRegistryData Dword(uint32_t v) {
  return {{static_cast<uint8_t>(v), 0, 0, 0}, platform::kRegDword};
}

Result<WindowsDNSRegistryInventory> Walked(std::shared_ptr<Node> policy,
                                           std::shared_ptr<Node> local, Walk& walk) {
  return observeDNSRegistrySources(
      Context::Background(), [&](int source) -> Result<std::unique_ptr<DNSRegistryKey>> {
        // Source 0 is the policy tree and the other is local. A null tree answers with the absent
        // error, which the walk takes as a missing root and not as a failure. Each open gets a new
        // key over the same nodes.
        std::shared_ptr<Node> node = source == 0 ? policy : local;
        if (!node) return errDNSRegistryAbsent;
        return std::unique_ptr<DNSRegistryKey>(std::make_unique<MemoryKey>(node, &walk));
      });
}

// Gives 13 keys (root and 12) and 36 values (12 in the root, 2 in each subkey). Going past 9
// matters: k10 sorts before k2 as text, so insertion order is not name order.
std::shared_ptr<Node> Wide() {
  auto root = std::make_shared<Node>();
  for (int i = 0; i < 12; ++i) {
    auto sub = std::make_shared<Node>();
    sub->values.push_back({"v" + std::to_string(i), Dword(i)});
    sub->values.push_back({"W" + std::to_string(i), Dword(i + 1)});
    root->subkeys.push_back({"k" + std::to_string(i), sub});
    root->values.push_back({"r" + std::to_string(i), Dword(i)});
  }
  return root;
}

TEST(RegistryWalkTest, TheEnumerationOrderDoesNotChangeTheDigest) {
  Walk plain;
  Result<WindowsDNSRegistryInventory> a = Walked(Wide(), nullptr, plain);
  Walk shuffled;
  shuffled.shuffled = true;
  Result<WindowsDNSRegistryInventory> b = Walked(Wide(), nullptr, shuffled);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Compares the whole inventories, counts included, not just the digests.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->PolicyKeys, 13);
  EXPECT_EQ(a->PolicyValues, 36);
  EXPECT_EQ(plain.open_keys, 0);
  EXPECT_EQ(shuffled.open_keys, 0);
}

// The root is depth 0, so a depth of 8 makes nine keys with the last at depth 8. A subkey at the
// bottom is then at depth 9, one past the limit.
std::shared_ptr<Node> Chain(int depth, bool values_at_bottom, bool subkey_at_bottom) {
  auto root = std::make_shared<Node>();
  std::shared_ptr<Node> at = root;
  for (int d = 0; d < depth; ++d) {
    auto sub = std::make_shared<Node>();
    at->subkeys.push_back({"d", sub});
    at = sub;
  }
  if (values_at_bottom) at->values.push_back({"x", Dword(1)});
  if (subkey_at_bottom) at->subkeys.push_back({"deeper", std::make_shared<Node>()});
  return root;
}

// The root counts too: Flat(511) is 512 keys.
std::shared_ptr<Node> Flat(int subkeys) {
  auto root = std::make_shared<Node>();
  for (int i = 0; i < subkeys; ++i) {
    root->subkeys.push_back({"k" + std::to_string(i), std::make_shared<Node>()});
  }
  return root;
}

TEST(RegistryWalkTest, LimitsAndNamesOfTheWalk) {
  auto with_values = [](std::vector<std::string> names) {
    auto n = std::make_shared<Node>();
    for (const std::string& name : names) n->values.push_back({name, Dword(0)});
    return n;
  };
  auto with_subkey = [](std::string name) {
    auto n = std::make_shared<Node>();
    n->subkeys.push_back({name, std::make_shared<Node>()});
    return n;
  };
  // The key limit spans both trees: Flat(511) twice is 512 + 512 = 1024 and passes, while
  // Flat(512) with Flat(511) is 513 + 512 = 1025 and fails. A backslash separates keys in a
  // registry path, so it is refused in a subkey name but allowed in a value name. The byte ff
  // cannot occur in UTF-8.
  struct Case {
    std::string name;
    std::shared_ptr<Node> policy, local;
    bool ok;
  } cases[] = {
      {"a key at depth 8 with values", Chain(8, true, false), nullptr, true},
      {"a key at depth 8 with a subkey", Chain(8, false, true), nullptr, false},
      {"1024 keys over both trees", Flat(511), Flat(511), true},
      {"1025 keys over both trees", Flat(512), Flat(511), false},
      {"value names differing only in case", with_values({"Name", "NAME"}), nullptr, false},
      {"an empty subkey name", with_subkey(""), nullptr, false},
      {"a subkey name with a backslash", with_subkey("a\\b"), nullptr, false},
      {"a value name with a backslash", with_values({"a\\b"}), nullptr, true},
      {"a value name that is not UTF-8", with_values({"\xff"}), nullptr, false},
  };
  for (const Case& c : cases) {
    Walk walk;
    EXPECT_EQ(static_cast<bool>(Walked(c.policy, c.local, walk)), c.ok) << c.name;
    // A refused walk must also close the keys it opened, however deep it stopped.
    EXPECT_EQ(walk.open_keys, 0) << c.name;
  }
}

TEST(RegistryWalkTest, AKeyWrittenDuringItsWalkOrBetweenSnapshotsFails) {
  auto policy = Wide();
  int reads = 0;
  // Wraps the root key only, since child hands out the inner key's children unwrapped. Only the
  // root's value reads are counted.
  class Touching final : public DNSRegistryKey {
   public:
    Touching(std::unique_ptr<DNSRegistryKey> inner, std::shared_ptr<Node> node, int* reads, int at)
        : inner_(std::move(inner)), node_(std::move(node)), reads_(reads), at_(at) {}
    Result<std::unique_ptr<DNSRegistryKey>> child(std::string_view n) override {
      return inner_->child(n);
    }
    Status close() override { return inner_->close(); }
    Result<std::vector<std::string>> names(bool v) override { return inner_->names(v); }
    Result<DNSRegistryMeta> stat() override { return inner_->stat(); }
    Result<DNSRegistryData> value(std::string_view n) override {
      // The counter lives outside the key and so runs on across reopenings: the change happens
      // once, before the chosen read returns. Names, counts and data stay as they were, so the
      // modified mark going from 1 to 2 is all the walk has to notice.
      if (++*reads_ == at_) node_->modified++;
      return inner_->value(n);
    }

   private:
    std::unique_ptr<DNSRegistryKey> inner_;
    std::shared_ptr<Node> node_;
    int* reads_;
    int at_;
  };
  {
    Walk walk;
    Result<WindowsDNSRegistryInventory> inv = observeDNSRegistrySources(
        Context::Background(), [&](int source) -> Result<std::unique_ptr<DNSRegistryKey>> {
          if (source == 1) return errDNSRegistryAbsent;
          return std::unique_ptr<DNSRegistryKey>(std::make_unique<Touching>(
              std::make_unique<MemoryKey>(policy, &walk), policy, &reads, 1));
        });
    EXPECT_FALSE(inv);
    EXPECT_EQ(walk.open_keys, 0);
  }
  {
    // Each snapshot sees a tree that holds still, but the second sees another tree.
    Walk walk;
    // The opener is called twice per snapshot, once for each source, so the third call starts the
    // second snapshot.
    int opens = 0;
    Result<WindowsDNSRegistryInventory> inv = observeDNSRegistrySources(
        Context::Background(), [&](int source) -> Result<std::unique_ptr<DNSRegistryKey>> {
          // Changes v0 in k0 from 0 to 99 but leaves the modified mark alone. Neither walk sees a
          // key change under it; only comparing the two snapshots shows the difference.
          if (++opens == 3) policy->subkeys[0].second->values[0].second = Dword(99);
          if (source == 1) return errDNSRegistryAbsent;
          return std::unique_ptr<DNSRegistryKey>(std::make_unique<MemoryKey>(policy, &walk));
        });
    EXPECT_FALSE(inv);
    // Two snapshots of two sources; a mismatch fails at once and is not followed by a third try.
    EXPECT_EQ(opens, 4);
  }
}

}  // namespace
}  // namespace vantora::networkhost::dns
