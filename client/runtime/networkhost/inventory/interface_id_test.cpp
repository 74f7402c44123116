/*
 * Pins the GUID and index rules that interface lookups rest on, using tables of inputs and
 * expected results. Validity is judged on canonical text, while matching and finding must first
 * normalise, so a braced upper-case GUID counts as equal to its plain form. The cases work on
 * literals and hand-built rows, so they share no state and need no order.
 */
#include "client/runtime/networkhost/inventory/interface_id.h"

#include <gtest/gtest.h>

#include "client/runtime/networkhost/inventory/errors.h"
#include "client/runtime/networkhost/inventory/test_support.h"

namespace vantora::networkhost::inventory {
namespace {

using testing::Iface;
using testing::kGuidA;
using testing::kGuidB;

TEST(InterfaceIdTest, NormalisesBracesSpaceAndCase) {
  // White space here includes U+00A0 and U+3000, not just the ASCII kinds. Braces around nothing
  // give the same empty result as blank text.
  const std::pair<std::string, std::string> cases[] = {
      {"{6B29FC40-CA47-1067-B31D-00DD010662DA}", std::string(kGuidA)},
      {" \t{{6b29fc40-ca47-1067-b31d-00dd010662da}}\n", std::string(kGuidA)},
      {"\u00a0{6b29fc40-ca47-1067-b31d-00dd010662da}\u3000", std::string(kGuidA)},
      {"{}", ""},
      {"  ", ""},
      // Braces inside white space inside braces: only the outer layer of each is removed.
      {"{ 6b29fc40-ca47-1067-b31d-00dd010662da }", " 6b29fc40-ca47-1067-b31d-00dd010662da "},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(normalizeInterfaceID(input), want) << input;
  }
}

TEST(InterfaceIdTest, ValidIdentifierIsTheCanonicalFormOnly) {
  EXPECT_TRUE(validInterfaceID(kGuidA));
  EXPECT_TRUE(validInterfaceID("00000000-0000-0000-0000-000000000001"));
  // The text with the moved hyphen still has 36 characters, so length alone cannot refuse it; the
  // "c" at position 8 does.
  const std::string_view refused[] = {
      "00000000-0000-0000-0000-000000000000",    // the all-zero GUID
      "6B29FC40-CA47-1067-B31D-00DD010662DA",    // upper case is not canonical
      "{6b29fc40-ca47-1067-b31d-00dd010662da}",  // braces
      "6b29fc40-ca47-1067-b31d-00dd010662d",     // 35 characters
      "6b29fc40-ca47-1067-b31d-00dd010662daa",   // 37 characters
      "6b29fc40ca47-1067-b31d-00dd010662da-",    // hyphen moved
      "6b29fc40-ca47-1067-b31d-00dd010662dg",    // not hex
      "",
  };
  for (std::string_view text : refused) EXPECT_FALSE(validInterfaceID(text)) << text;
}

TEST(InterfaceIdTest, IndexIsANonZero32BitValue) {
  EXPECT_TRUE(validInterfaceIndex(1));
  EXPECT_TRUE(validInterfaceIndex(4294967295LL));
  EXPECT_FALSE(validInterfaceIndex(0));
  // Cut to 32 bits, -1 would read as 4294967295 and pass, so the range has to be checked on the
  // 64-bit value.
  EXPECT_FALSE(validInterfaceIndex(-1));
  EXPECT_FALSE(validInterfaceIndex(4294967296LL));
}

TEST(InterfaceIdTest, EmptyWantedIdentityMatchesAnything) {
  struct Case {
    std::string desired, existing;
    bool match;
  };
  // Only the wanted side is a wildcard: an empty existing identifier does not satisfy a wanted
  // GUID.
  const Case cases[] = {
      {"", "", true},
      {"", std::string(kGuidA), true},
      {"  {}  ", std::string(kGuidB), true},
      {std::string(kGuidA), "", false},
      {std::string(kGuidA), "{6B29FC40-CA47-1067-B31D-00DD010662DA}", true},
      {" {6B29FC40-CA47-1067-B31D-00DD010662DA} ", std::string(kGuidA), true},
      {std::string(kGuidA), std::string(kGuidB), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interfaceIdentityMatches(c.desired, c.existing), c.match)
        << c.desired << " / " << c.existing;
  }
}

TEST(InterfaceIdTest, FindTakesTheFirstValidIdentifierOfTheIndex) {
  const std::vector<InterfaceSnapshot> rows = {
      Iface(3, "not-a-guid"),
      Iface(3, "{6B29FC40-CA47-1067-B31D-00DD010662DA}"),
      Iface(3, std::string(kGuidB)),
      Iface(4, "00000000-0000-0000-0000-000000000000"),
  };
  auto id = findInterfaceID(rows, 3);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_EQ(*id, kGuidA);
  // Index 4 has a row but only the all-zero GUID. The last value, 4294967299, would become 3 if
  // narrowed to 32 bits and wrongly find a row.
  for (int64_t index : {4LL, 5LL, 0LL, -3LL, 4294967296LL + 3}) {
    auto missing = findInterfaceID(rows, index);
    ASSERT_FALSE(missing.has_value()) << index;
    EXPECT_TRUE(missing.error().Is(ErrInterfaceIdentityUnavailable));
  }
}

}  // namespace
}  // namespace vantora::networkhost::inventory
