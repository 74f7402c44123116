/*
 * Checks the app bypass decisions by building a selection from a server list and a stored list,
 * then comparing the entries it lists or the list a toggle gives back. An empty server list stands
 * for the built-in recommendation in several tests. Since toggling leaves the selection as it was,
 * the tests build a new one from the returned list to see the effect. The search cases pass the
 * typed text through the query helper first, as List() expects it trimmed and lower-cased.
 */
#include "mobile/screens/app_bypass.h"

#include <gtest/gtest.h>

namespace vantora::mobile {
namespace {

using Entry = AppBypassSelection::Entry;
using List = std::vector<std::string>;

InstalledAppInfo App(std::string package, std::string name) {
  return {.packageName = std::move(package), .name = std::move(name)};
}

// Keeps the order of the entries, so comparing the result also checks the sorting.
std::vector<std::string> Packages(const std::vector<Entry>& entries) {
  std::vector<std::string> packages;
  for (const Entry& entry : entries) packages.push_back(entry.packageName);
  return packages;
}

TEST(AppBypassSelectionTest, EmptyServerListShowsTheSixBuiltInsTickedWithTheirLabels) {
  AppBypassSelection selection({}, {});
  std::vector<Entry> entries = selection.List({}, "");
  ASSERT_EQ(entries.size(), 6u);
  for (const KnownPackage& known : kBuiltInServerApps) {
    Entry expected{.packageName = std::string(known.packageName),
                   .label = std::string(known.label),
                   .selected = true,
                   .recommended = true};
    // The whole entry is compared, so label, tick and recommendation must all match; position is
    // left to the check below.
    EXPECT_NE(std::find(entries.begin(), entries.end(), expected), entries.end())
        << known.packageName;
  }
  // Ordered by lower-cased label: Latin before Cyrillic, Cyrillic by its alphabet.
  EXPECT_EQ(Packages(entries),
            (List{"com.zhiliaoapp.musically", "ru.alfabank.mobile.android", "ru.vtb24.mobilebanking",
                  "ru.gosuslugi", "ru.sberbankmobile", "com.idamob.tinkoff.android"}));
}

TEST(AppBypassSelectionTest, ServerListReplacesTheBuiltIns) {
  AppBypassSelection selection({"org.bank.app"}, {});
  EXPECT_TRUE(selection.isServerApp("org.bank.app"));
  EXPECT_FALSE(selection.isServerApp("ru.gosuslugi"));
  EXPECT_EQ(Packages(selection.List({}, "")), (List{"org.bank.app"}));
  // A server package outside the built-in table has no known label, so its package name is shown
  // instead.
  EXPECT_EQ(selection.List({}, "").front().label, "org.bank.app");
}

// Covers both directions for a recommended package and for another one. Only unticking a
// recommended package asks first, and entries for other packages must keep their place.
TEST(AppBypassSelectionTest, ToggleTable) {
  struct Case {
    const char* name;
    List stored;
    std::string package;
    bool confirm_first;
    List next;
  };
  Case cases[] = {
      {"untick recommended asks, then stores the marker", {"x.y"}, "ru.gosuslugi", true,
       {"x.y", "!ru.gosuslugi"}},
      {"tick recommended removes only its marker", {"!ru.gosuslugi", "x.y", "!ru.sberbankmobile"},
       "ru.gosuslugi", false, {"x.y", "!ru.sberbankmobile"}},
      {"tick other appends", {"x.y"}, "org.maps", false, {"x.y", "org.maps"}},
      {"untick other removes", {"org.maps", "x.y"}, "org.maps", false, {"x.y"}},
  };
  for (const Case& c : cases) {
    // The empty server list makes "ru.gosuslugi" and "ru.sberbankmobile" recommended, while
    // "org.maps" is not.
    AppBypassSelection selection({}, c.stored);
    AppBypassSelection::Toggle toggle = selection.toggle(c.package);
    EXPECT_EQ(toggle.confirmFirst, c.confirm_first) << c.name;
    EXPECT_EQ(toggle.next, c.next) << c.name;
    // The stored result flips the check box.
    EXPECT_NE(AppBypassSelection({}, toggle.next).isSelected(c.package),
              selection.isSelected(c.package))
        << c.name;
  }
}

// Switching off gives {"org.maps", "!ru.sberbankmobile"}; switching on again must erase the marker
// and not add the plain package name.
TEST(AppBypassSelectionTest, UntickThenTickLeavesTheStoredListAsItWas) {
  List stored{"org.maps"};
  AppBypassSelection::Toggle off = AppBypassSelection({}, stored).toggle("ru.sberbankmobile");
  AppBypassSelection::Toggle on = AppBypassSelection({}, off.next).toggle("ru.sberbankmobile");
  EXPECT_EQ(on.next, stored);
}

TEST(AppBypassSelectionTest, ListMergesInstalledServerAndManualEntriesOnce) {
  // The stored list holds "org.notes" twice and a marker for "org.absent", which no source names:
  // the first must appear once, the second not at all.
  AppBypassSelection selection(
      {"ru.gosuslugi", "org.bank"},
      {"org.notes", "!ru.gosuslugi", "!org.absent", "org.notes", "com.chat"});
  // "Госуслуги!" differs from the built-in label "Госуслуги" by its last character, which shows
  // whose label was kept.
  std::vector<InstalledAppInfo> installed = {App("com.chat", "Chat"), App("ru.gosuslugi", "Госуслуги!"),
                                             App("org.zoo", "zoo")};
  std::vector<Entry> entries = selection.List(installed, "");
  // Ticked first (Chat, org.bank, org.notes by label), then unticked (Госуслуги!, zoo by label);
  // the installed label wins, "!" entries never list themselves.
  std::vector<Entry> expected = {
      {"com.chat", "Chat", true, false},
      {"org.bank", "org.bank", true, true},
      {"org.notes", "org.notes", true, false},
      {"org.zoo", "zoo", false, false},
      {"ru.gosuslugi", "Госуслуги!", false, true},
  };
  // Among the unticked entries "zoo" comes before "Госуслуги!", because Latin letters have lower
  // code units than Cyrillic ones.
  EXPECT_EQ(entries, expected);
}

TEST(AppBypassSelectionTest, SearchMatchesLabelOrPackageWithoutCase) {
  AppBypassSelection selection({}, {});
  // The capital in the package name and the Cyrillic label make "MAPS" match only through the
  // package and "карт" only through the label, each after lower-casing.
  std::vector<InstalledAppInfo> installed = {App("org.Maps.app", "Карты")};
  struct Case {
    const char* field;
    List packages;
  };
  Case cases[] = {
      {"  ГОСУ ", {"ru.gosuslugi"}},
      {"MAPS", {"org.Maps.app"}},
      {"карт", {"org.Maps.app"}},
      {"tiktok", {"com.zhiliaoapp.musically"}},
      {"nothing-like-it", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Packages(selection.List(installed, AppSearchQuery(c.field))), c.packages) << c.field;
  }
}

// A blank field must give no value, not an empty text, so the caller can tell it from an answer.
TEST(AppBypassSelectionTest, ManualAnswerIsTrimmedAndBlankIsNoAnswer) {
  EXPECT_EQ(ManualPackageAnswer("  com.example.app \n"), "com.example.app");
  EXPECT_EQ(ManualPackageAnswer(" \t "), std::nullopt);
}

}  // namespace
}  // namespace vantora::mobile
