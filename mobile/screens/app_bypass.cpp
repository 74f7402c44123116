// The app bypass screen's list and check box decisions.
#include "mobile/screens/app_bypass.h"

#include <algorithm>
#include <set>

#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/internal/strings/utf16.h"

namespace vantora::mobile {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Lower-cased and ordered as UTF-16 code units, which is how the labels sort on the device.
std::u16string SortKey(std::string_view label) {
  // UTF-16 and UTF-8 order differ only where characters above U+FFFF occur: an emoji begins with a
  // surrogate from 0xD800 up, so it sorts before a label starting with U+FF41, while plain UTF-8
  // bytes would put it after.
  return strings::Utf8ToUtf16(strings::LowerUnicode(label));
}

}  // namespace

std::string FormatKnownPackageName(std::string_view packageName) {
  for (const KnownPackage& known : kBuiltInServerApps) {
    if (known.packageName == packageName) return std::string(known.label);
  }
  return std::string(packageName);
}

// The fallback is all or nothing: a single package from the server is enough to leave out all the
// built-in ones.
std::vector<std::string> EffectiveServerApps(const std::vector<std::string>& serverApps) {
  if (!serverApps.empty()) return serverApps;
  std::vector<std::string> builtIn;
  for (const KnownPackage& known : kBuiltInServerApps) builtIn.emplace_back(known.packageName);
  return builtIn;
}

// List() tells markers from packages by the leading "!", and isSelected() and toggle() look for
// this exact text, so "ru.gosuslugi" must always become "!ru.gosuslugi" here.
std::string DisabledServerAppMarker(std::string_view packageName) {
  return "!" + std::string(packageName);
}

std::string AppSearchQuery(std::string_view fieldText) {
  return strings::LowerUnicode(strings::TrimUnicodeSpace(fieldText));
}

AppBypassSelection::AppBypassSelection(const std::vector<std::string>& serverApps,
                                       std::vector<std::string> stored)
    : server_apps_(EffectiveServerApps(serverApps)), stored_(std::move(stored)) {}

bool AppBypassSelection::isServerApp(std::string_view packageName) const {
  return Contains(server_apps_, packageName);
}

bool AppBypassSelection::isSelected(std::string_view packageName) const {
  // A recommended package is ticked by default and only its marker unticks it; its plain name in
  // the stored list makes no difference.
  if (isServerApp(packageName)) return !Contains(stored_, DisabledServerAppMarker(packageName));
  return Contains(stored_, packageName);
}

std::vector<AppBypassSelection::Entry> AppBypassSelection::List(
    const std::vector<InstalledAppInfo>& installed, std::string_view query) const {
  std::vector<Entry> entries;
  // Package names already listed. The first source to name a package fixes its label, so the order
  // of the three loops below decides which label wins.
  std::set<std::string, std::less<>> noted;
  auto add = [&](const std::string& packageName, const std::string& label) {
    if (!noted.insert(packageName).second) return;
    entries.push_back({.packageName = packageName,
                       .label = label,
                       .selected = isSelected(packageName),
                       .recommended = isServerApp(packageName)});
  };
  for (const InstalledAppInfo& app : installed) add(app.packageName, app.name);
  for (const std::string& packageName : server_apps_) {
    add(packageName, FormatKnownPackageName(packageName));
  }
  for (const std::string& item : stored_) {
    // Markers are skipped because they only switch a recommendation off and name no package to
    // show.
    if (!item.starts_with('!')) add(item, item);
  }
  if (!query.empty()) {
    std::erase_if(entries, [&](const Entry& entry) {
      // The query is compared as it comes, so one with capitals or outer spaces would miss;
      // AppSearchQuery() gives it the right form.
      return strings::LowerUnicode(entry.label).find(query) == std::string::npos &&
             strings::LowerUnicode(entry.packageName).find(query) == std::string::npos;
    });
  }
  // Entries whose labels have equal sort keys keep the order in which the loops above added them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.selected != b.selected) return a.selected;
    return SortKey(a.label) < SortKey(b.label);
  });
  return entries;
}

// Nothing here changes the selection itself: the caller gets a full replacement list and decides
// whether to store it.
AppBypassSelection::Toggle AppBypassSelection::toggle(std::string_view packageName) const {
  Toggle toggle{.next = stored_};
  std::vector<std::string>& next = toggle.next;
  if (isServerApp(packageName)) {
    std::string marker = DisabledServerAppMarker(packageName);
    if (isSelected(packageName)) {
      toggle.confirmFirst = true;
      // The package counts as selected only while its marker is absent, so this cannot add a
      // second copy.
      next.push_back(marker);
    } else {
      std::erase(next, marker);
    }
    return toggle;
  }
  if (isSelected(packageName)) {
    // Every copy goes, since one left behind from a list with duplicates would keep the package
    // ticked.
    std::erase(next, packageName);
  } else {
    next.emplace_back(packageName);
  }
  return toggle;
}

std::optional<std::string> ManualPackageAnswer(std::string_view fieldText) {
  std::string_view trimmed = strings::TrimUnicodeSpace(fieldText);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace vantora::mobile
