// The app bypass screen's decisions in plain C++: which applications it lists and in what order,
// which of them are ticked, and what a tick or an untick stores. The stored list holds a package
// the user chose to bypass, or "!" and a package whose server recommendation the user switched
// off; the server's recommendation is its own list, or the six built-in packages when it gave
// none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/core/bridge.h"

namespace vantora::mobile {

struct KnownPackage {
  std::string_view packageName;
  std::string_view label;
};

// The built-in recommendation, in the order it is listed.
inline constexpr KnownPackage kBuiltInServerApps[] = {
    {"com.idamob.tinkoff.android", "Т-Банк (Тинькофф)"},
    {"ru.sberbankmobile", "СберБанк Онлайн"},
    {"ru.alfabank.mobile.android", "Альфа-Банк"},
    {"ru.vtb24.mobilebanking", "ВТБ Онлайн"},
    {"ru.gosuslugi", "Госуслуги"},
    {"com.zhiliaoapp.musically", "TikTok"},
};

// The label of a known package, else the package name itself.
std::string FormatKnownPackageName(std::string_view packageName);

// `serverApps` when it is not empty, else the built-in packages.
std::vector<std::string> EffectiveServerApps(const std::vector<std::string>& serverApps);

// The marker that switches off the server's recommendation of `packageName`.
std::string DisabledServerAppMarker(std::string_view packageName);

// The search field's text as the list filters by it: trimmed and lower-cased.
std::string AppSearchQuery(std::string_view fieldText);

class AppBypassSelection {
 public:
  // `serverApps` as the opener gives it (possibly empty); `stored` the settings' list.
  AppBypassSelection(const std::vector<std::string>& serverApps, std::vector<std::string> stored);

  bool isServerApp(std::string_view packageName) const;
  bool isSelected(std::string_view packageName) const;
  const std::vector<std::string>& serverApps() const { return server_apps_; }
  const std::vector<std::string>& stored() const { return stored_; }

  struct Entry {
    std::string packageName;
    std::string label;
    bool selected = false;
    bool recommended = false;  // "Рекомендовано сервером"
    friend bool operator==(const Entry&, const Entry&) = default;
  };
  // Installed applications first, then the recommended packages not installed, then the user's
  // own packages not listed yet; each package once; only those matching `query` (already trimmed
  // and lower-cased) by label or package; ticked entries first, each group by lower-cased label.
  std::vector<Entry> List(const std::vector<InstalledAppInfo>& installed,
                          std::string_view query) const;

  struct Toggle {
    // Switching off a recommendation asks "Отключить серверное исключение?" first; `next` is
    // stored only when the user answers "Отключить".
    bool confirmFirst = false;
    std::vector<std::string> next;
  };
  // What a tap on the package's check box stores.
  Toggle toggle(std::string_view packageName) const;

 private:
  std::vector<std::string> server_apps_;
  std::vector<std::string> stored_;
};

// The manual dialog's answer: the field trimmed, or none for a blank field (the dialog stays).
std::optional<std::string> ManualPackageAnswer(std::string_view fieldText);

}  // namespace vantora::mobile
