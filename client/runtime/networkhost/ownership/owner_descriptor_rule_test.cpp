#include "client/runtime/networkhost/ownership/owner_descriptor_rule.h"

#include <gtest/gtest.h>

#include "client/runtime/platform/filesec/sddl.h"

namespace vantora::networkhost::ownership {
namespace {

using Kind = NetworkOwnerTrustKind;

TEST(OwnerDescriptorRuleTest, Table) {
  struct Case {
    const char* sddl;
    Kind kind;
    bool trusted;
  };
  const Case cases[] = {
      // The lock file as the lease creates it.
      {"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)", Kind::kFile, true},
      {"O:BAD:P(A;;FA;;;SY)", Kind::kFile, true},
      // Not protected from inheritance.
      {"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)", Kind::kFile, false},
      // Every right counts on the lock file, reading included.
      {"O:SYD:P(A;;FA;;;SY)(A;;0x1;;;BU)", Kind::kFile, false},
      // Wrong owner, no DACL, null DACL.
      {"O:BUD:P(A;;FA;;;SY)", Kind::kFile, false},
      {"O:SY", Kind::kRoot, false},
      {"O:SYD:NO_ACCESS_CONTROL", Kind::kRoot, false},
      // Users may add files to the data folder: untrusted; ProgramData may let them add
      // subfolders (and files), never delete children.
      {"O:SYD:(A;;FA;;;SY)(A;;0x2;;;BU)", Kind::kRoot, false},
      {"O:SYD:(A;;FA;;;SY)(A;;0x4;;;BU)", Kind::kRoot, false},
      {"O:SYD:(A;;FA;;;SY)(A;;0x4;;;BU)", Kind::kParent, true},
      {"O:SYD:(A;;FA;;;SY)(A;;0x2;;;BU)", Kind::kParent, true},
      {"O:SYD:(A;;FA;;;SY)(A;;0x40;;;BU)", Kind::kParent, false},
      {"O:SYD:(A;;FA;;;SY)(A;;GW;;;BU)", Kind::kParent, false},
      {"O:SYD:(A;;FA;;;SY)(A;;WD;;;WD)", Kind::kParent, false},
      // Read and traverse for everyone is fine on the folders.
      {"O:SYD:(A;;FA;;;SY)(A;;FRFX;;;BU)", Kind::kRoot, true},
      // An inherit-only allow entry is not examined; the same entry without IO is.
      {"O:SYD:(A;;FA;;;SY)(A;OICIIO;FA;;;BU)", Kind::kRoot, true},
      {"O:SYD:(A;;FA;;;SY)(A;OICI;FA;;;BU)", Kind::kRoot, false},
      // Deny entries are not examined.
      {"O:SYD:(A;;FA;;;SY)(D;;FA;;;BU)", Kind::kRoot, true},
      // The ancestor kind is never judged by this rule.
      {"O:SYD:(A;;FA;;;SY)", Kind::kAncestor, false},
      {"O:SYD:(A;;FA;;;SY)", static_cast<Kind>(4), false},
  };
  for (const Case& c : cases) {
    Result<platform::SecurityDescriptor> sd = platform::ParseSddl(c.sddl);
    ASSERT_TRUE(sd.has_value()) << c.sddl << ": " << sd.error().Text();
    EXPECT_EQ(trustedNetworkOwnerDescriptor(*sd, c.kind), c.trusted)
        << c.sddl << " kind " << static_cast<int>(c.kind);
  }
}

TEST(OwnerDescriptorRuleTest, AtMost256Entries) {
  Result<platform::SecurityDescriptor> sd = platform::ParseSddl("O:SYD:(A;;FA;;;SY)");
  ASSERT_TRUE(sd.has_value());
  sd->dacl->aces.resize(256, sd->dacl->aces.front());
  EXPECT_TRUE(trustedNetworkOwnerDescriptor(*sd, Kind::kRoot));
  sd->dacl->aces.push_back(sd->dacl->aces.front());
  EXPECT_FALSE(trustedNetworkOwnerDescriptor(*sd, Kind::kRoot));
}

}  // namespace
}  // namespace vantora::networkhost::ownership
