/*
 * Checks the alias rule, the GUID derived from an alias, the ownership test and the candidate
 * search on hand-made interface rows, without touching the machine's adapters. Row builds an
 * arbitrary row, while Engine builds one whose GUID follows from its alias; foreign and
 * conflicting rows come from breaking that link.
 */
#include "client/runtime/vuru/adapter/identity.h"

#include <gtest/gtest.h>

namespace vantora::vuru {
namespace {

using platform::InterfaceRow;

InterfaceRow Row(std::string alias, std::string guid, uint64_t luid) {
  InterfaceRow row;
  row.alias = std::move(alias);
  row.guid = std::move(guid);
  row.luid = luid;
  row.index = static_cast<uint32_t>(luid);
  return row;
}

InterfaceRow Engine(std::string alias, uint64_t luid) {
  // The GUID is computed first because the alias is moved away in the next statement.
  std::string guid = vuruAdapterGuid(alias);
  return Row(std::move(alias), std::move(guid), luid);
}

TEST(VuruAdapterNameTest, AliasRule) {
  struct Case {
    std::string_view name;
    bool valid;
  } cases[] = {
      {"VantoraVuru-ui", true},
      {"VantoraVuru-a", true},
      {"VantoraVuru-", false},
      {"VantoraVuru-01234567890123456789", true},    // 32 bytes
      {"VantoraVuru-012345678901234567890", false},  // 33 bytes
      {"VantoraVuru-Ui", false},
      {"VantoraVuru-u i", false},
      {"VantoraVuru-u.i", false},
      {"VantoraVuru-\xd0\xb0", false},
      {"vantoravuru-ui", false},
      {"Other-ui", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validVuruAdapterName(c.name), c.valid) << c.name;
}

TEST(VuruAdapterNameTest, GuidIsTheDigestInMemoryLayout) {
  // MD5("VantoraVuru-ui") = d8ea2d52f8517387955af8f843e00d82.
  EXPECT_EQ(vuruAdapterGuid("VantoraVuru-ui"), "522dead8-51f8-8773-955a-f8f843e00d82");
}

TEST(VuruAdapterNameTest, OwnershipNeedsTheDerivedGuidInAnySpelling) {
  EXPECT_TRUE(
      vuruOwnedAdapter("", Row("VantoraVuru-ui", "{522DEAD8-51F8-8773-955A-F8F843E00D82}", 5)));
  EXPECT_TRUE(vuruOwnedAdapter("VantoraVuru-ui", Engine("VantoraVuru-ui", 5)));
  EXPECT_FALSE(vuruOwnedAdapter("VantoraVuru-x", Engine("VantoraVuru-ui", 5)));
  // A valid alias with the GUID of a different valid alias is not owned.
  EXPECT_FALSE(vuruOwnedAdapter("", Row("VantoraVuru-ui", vuruAdapterGuid("VantoraVuru-x"), 5)));
  // Here the GUID does follow from the alias, but the alias lacks the prefix.
  EXPECT_FALSE(vuruOwnedAdapter("", Engine("Ethernet", 5)));
}

TEST(VuruAdapterNameTest, Candidates) {
  const InterfaceRow eth = Row("Ethernet", "6b29fc40-ca47-1067-b31d-00dd010662da", 1);
  const InterfaceRow ui = Engine("VantoraVuru-ui", 2);
  const InterfaceRow old = Engine("VantoraVuru-old", 3);

  auto all = vuruRetirementCandidates({eth, ui, old}, "");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].alias, "VantoraVuru-ui");
  EXPECT_EQ((*all)[1].alias, "VantoraVuru-old");

  // The other engine adapter neither bears nor claims the requested name, so it is skipped without
  // an error.
  auto one = vuruRetirementCandidates({eth, ui, old}, "VantoraVuru-old");
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].luid, 3u);

  // A foreign adapter that took the alias, or carries the alias's GUID under another name.
  const InterfaceRow squatter = Row("VantoraVuru-ui", "6b29fc40-ca47-1067-b31d-00dd010662da", 4);
  const InterfaceRow twin = Row("Other", vuruAdapterGuid("VantoraVuru-ui"), 5);
  // The first row has the alias without its GUID, the second the GUID without its alias; each must
  // fail the search, not be passed over.
  EXPECT_TRUE(vuruRetirementCandidates({eth, squatter}, "VantoraVuru-ui")
                  .error()
                  .Is("vuru_adapter_ownership_ambiguous"));
  EXPECT_TRUE(vuruRetirementCandidates({twin}, "VantoraVuru-ui")
                  .error()
                  .Is("vuru_adapter_ownership_ambiguous"));
  // Two engine rows with one LUID.
  InterfaceRow same_luid = Engine("VantoraVuru-old", 2);
  // Aliases and GUIDs differ and the name is empty, so only the shared LUID 2 can cause the error.
  EXPECT_TRUE(
      vuruRetirementCandidates({ui, same_luid}, "").error().Is("vuru_adapter_ownership_ambiguous"));
}

}  // namespace
}  // namespace vantora::vuru
