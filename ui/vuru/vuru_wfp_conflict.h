// The desktop client's one value for a competing firewall filter: the cleaned conflict map the
// host reports (or the client's own adapter check builds), a Russian message naming the
// program, the longer explanation of the details dialog and the compact JSON of crash reports.
#pragma once

#include <QJsonValue>
#include <QString>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace vantora::ui::vuru {

inline constexpr char kWfpConflictKind[] = "wfp_priority_conflict";
// At most this many of the host's higher sublayers are kept.
inline constexpr size_t kMaxConflictSublayers = 64;
// Labels shown to the user are cut to this many characters.
inline constexpr int kMaxConflictLabelChars = 96;

inline constexpr char kMsgHappConflict[] =
    "Программа Happ мешает подключению. Vantora может закрыть её и подключиться";

class VuruWfpConflict {
 public:
  // `map` is taken as it is (the client's own checks build it).
  explicit VuruWfpConflict(nlohmann::ordered_json map);
  VuruWfpConflict(const VuruWfpConflict& other);
  VuruWfpConflict& operator=(const VuruWfpConflict& other);
  VuruWfpConflict(VuruWfpConflict&&) noexcept;
  VuruWfpConflict& operator=(VuruWfpConflict&&) noexcept;
  ~VuruWfpConflict();

  // The host's coexistence details, cleaned: none unless a map of kind wfp_priority_conflict.
  // Wrong types fall back to empty texts and zeros; keys that are no GUID become empty.
  static std::optional<VuruWfpConflict> parse(const nlohmann::json& value);
  static std::optional<VuruWfpConflict> parse(const QJsonValue& value);
  // The conflict assumed when the host names a competing filter without details.
  static VuruWfpConflict fromCompetingFilter();

  QString message() const;
  QString explanation() const;
  // The map as compact JSON.
  QString reportDetails() const;

  const nlohmann::ordered_json& map() const { return *map_; }

 private:
  std::unique_ptr<nlohmann::ordered_json> map_;
};

// A label as it may be shown and reported: masked, on one line, without the word "VPN", and
// at most kMaxConflictLabelChars characters. Not a text: empty.
QString CleanConflictLabel(const nlohmann::json& value);

}  // namespace vantora::ui::vuru
