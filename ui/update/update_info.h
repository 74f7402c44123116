// The one description of an offered update that every update path of the UI shares, and the
// two host allow-lists of the client side: the hosts an installer may be downloaded from, and
// the longer list of hosts the browser may be sent to. A description is an immutable value;
// reading one fails as a whole (format errors name the field, type errors the kind).
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::ui::update {

// A description that breaks a rule (its text is the rule's message), and a member of the wrong
// JSON type for a text field.
inline constexpr std::string_view kUpdateInfoInvalid = "update_info_invalid";
inline constexpr std::string_view kUpdateInfoType = "update_info_type_invalid";

struct AbiArtifact {
  std::string url;     // non-empty, trimmed
  std::string sha256;  // 64 lower-case hexadecimal digits
  int64_t size = 0;    // above 0

  static Result<AbiArtifact> fromJson(const nlohmann::ordered_json& object);
  nlohmann::ordered_json toJson() const;
  bool operator==(const AbiArtifact&) const = default;
  std::string toString() const;
};

class UpdateInfo {
 public:
  using Abis = std::vector<std::pair<std::string, AbiArtifact>>;

  UpdateInfo(std::string version, std::string url, std::optional<std::string> sha256 = std::nullopt,
             std::optional<int64_t> size = std::nullopt,
             std::optional<WallTime> expiresAt = std::nullopt,
             std::optional<std::string> notes = std::nullopt,
             std::optional<std::string> minVersion = std::nullopt,
             std::vector<std::string> changes = {}, std::optional<Abis> abis = std::nullopt);

  static Result<UpdateInfo> fromJson(const nlohmann::ordered_json& object, bool skipHostCheck = false);
  nlohmann::ordered_json toJson() const;

  struct Replace {
    std::optional<std::string> url = std::nullopt;
    std::optional<std::string> sha256 = std::nullopt;
    std::optional<int64_t> size = std::nullopt;
    std::optional<std::vector<std::string>> changes = std::nullopt;
  };
  UpdateInfo copyWith(const Replace& replace) const;

  bool isNewerThan(std::string_view version) const;
  bool isMandatoryFor(std::string_view installedVersion) const;
  // This description, or a copy carrying the first preferred processor's artifact.
  UpdateInfo resolveForAbi(const std::vector<std::string>& preferred) const;
  // The notes when they are worth showing: not empty, naming no dotted version of three or more
  // parts, and not a product beta line.
  std::optional<std::string> meaningfulNotes() const;

  const std::string& version() const { return version_; }
  const std::string& url() const { return url_; }
  const std::optional<std::string>& sha256() const { return sha256_; }
  const std::optional<int64_t>& size() const { return size_; }
  const std::optional<WallTime>& expiresAt() const { return expires_at_; }
  const std::optional<std::string>& notes() const { return notes_; }
  const std::optional<std::string>& minVersion() const { return min_version_; }
  const std::vector<std::string>& changes() const { return changes_; }
  const std::optional<Abis>& abis() const { return abis_; }

  bool operator==(const UpdateInfo& other) const;
  std::string toString() const;

  static bool isAllowedBinaryUpdateUrl(std::string_view url);
  static bool isAllowedBrowserUrl(std::string_view url);

 private:
  const AbiArtifact* Find(std::string_view key) const;
  const AbiArtifact* findAliasArtifact(std::string_view canonical) const;

  std::string version_;
  std::string url_;
  std::optional<std::string> sha256_;
  std::optional<int64_t> size_;
  std::optional<WallTime> expires_at_;
  std::optional<std::string> notes_;
  std::optional<std::string> min_version_;
  std::vector<std::string> changes_;
  std::optional<Abis> abis_;
};

// The hosts an installer or package may come from: the backend's two domains, then the five
// hosts of the code-hosting service the releases are also published on.
const std::vector<std::string>& updateDownloadHosts();
// Those seven, then the messenger's short-link host.
const std::vector<std::string>& browserHosts();
// https, no user information, and a host equal to an entry or below it ("." + entry).
bool isAllowedHostInList(std::string_view url, const std::vector<std::string>& hosts);
// A processor name in its canonical form (arm64-v8a, armeabi-v7a, x86_64), else lower-cased.
std::string normalizeAbi(std::string_view name);

// "2026-12-15T10:00:00.000Z", with microseconds when they are not zero.
std::string FormatIsoUtc(WallTime time);

}  // namespace vantora::ui::update
