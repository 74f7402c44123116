/*
 * Parses the update description from JSON, checks its download links against a host list, compares
 * its versions and picks the file for a processor type. The usual path is fromJson, which trims
 * and validates, then isNewerThan and isMandatoryFor, and resolveForAbi where one description
 * serves several architectures. Broken required data rejects the whole description, while some
 * optional members are dropped quietly when unusable. The host lists are built once from the two
 * service domains and the build's settings, and later calls share them.
 */
#include "ui/update/update_info.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include "client/runtime/internal/strings/ascii.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/iso_time.h"
#include "ui/update/semver.h"

#ifndef VANTORA_CODE_HOSTING_HOSTS
#error "the code-hosting hosts must be defined by the build"
#endif

namespace vantora::ui::update {
namespace {

using nlohmann::ordered_json;

std::string Trimmed(std::string_view text) {
  return std::string(strings::TrimAsciiWhitespace(text));
}

Error Invalid(std::string message) {
  return Error::WithText(std::string(kUpdateInfoInvalid), std::move(message));
}

// A text member: absent (or null) gives nothing, a text its value, anything else a type error.
Result<std::optional<std::string>> TextMember(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) {
    return Error::WithText(std::string(kUpdateInfoType),
                           std::string("\"") + key + "\" is not a text");
  }
  return std::optional<std::string>(it->get<std::string>());
}

// Blank text stays present as an empty string rather than becoming absent, so callers that care
// must test for both.
std::optional<std::string> TrimmedOptional(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Trimmed(*text);
}

// Blank entries vanish and the rest is trimmed and lowercased: "A, ,b" gives "a" and "b".
// Lowercase matters because isAllowedHostInList compares its entries with a lowercased host.
std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // With no comma left, find returns npos and substr takes the whole remainder, so the last
    // entry is read before the loop ends.
    std::string entry = strings::AsciiLower(strings::TrimAsciiWhitespace(list.substr(0, comma)));
    if (!entry.empty()) out.push_back(std::move(entry));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

bool ListEquals(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a == b;
}

// Compares by key regardless of order. Equal sizes plus a match for each key of the first table
// are enough because fromJson keeps keys unique.
bool MapEquals(const std::optional<UpdateInfo::Abis>& a, const std::optional<UpdateInfo::Abis>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  if (a->size() != b->size()) return false;
  for (const auto& [key, artifact] : *a) {
    bool found = false;
    for (const auto& [other_key, other] : *b) {
      if (other_key == key) {
        found = other == artifact;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

std::string FormatIsoUtc(WallTime time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  int64_t seconds = micros / 1'000'000;
  int64_t fraction = micros % 1'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives 0 and -1, corrected to second -1 and fraction 999999,
  // printed as 23:59:59.999999Z of the previous day.
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  const QDateTime utc = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
  std::string out = utc.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toStdString();
  char tail[16];
  // Whole milliseconds are written with three digits, anything finer with six: 250000 microseconds
  // give ".250Z" and 250001 give ".250001Z".
  if (fraction % 1000 == 0) {
    std::snprintf(tail, sizeof tail, ".%03lldZ", static_cast<long long>(fraction / 1000));
  } else {
    std::snprintf(tail, sizeof tail, ".%06lldZ", static_cast<long long>(fraction));
  }
  return out + tail;
}

const std::vector<std::string>& updateDownloadHosts() {
  static const std::vector<std::string> hosts = [] {
    // The order is used elsewhere: fromJson names entries 0 and 2 in its error text, falling back
    // to entry 1, and relies on these two being present.
    std::vector<std::string> list = {support::DomainFallbackManager::primaryDomain().toStdString(),
                                     support::DomainFallbackManager::secondaryDomain().toStdString()};
    for (std::string& host : SplitList(VANTORA_CODE_HOSTING_HOSTS)) list.push_back(std::move(host));
    return list;
  }();
  return hosts;
}

const std::vector<std::string>& browserHosts() {
  static const std::vector<std::string> hosts = [] {
    // Starts from a copy of the download hosts, so a link accepted for a download is accepted for
    // the browser too.
    std::vector<std::string> list = updateDownloadHosts();
    for (std::string& host : SplitList(VANTORA_MESSENGER_LINK_HOST)) list.push_back(std::move(host));
    return list;
  }();
  return hosts;
}

bool isAllowedHostInList(std::string_view url, const std::vector<std::string>& hosts) {
  const std::string trimmed = Trimmed(url);
  if (trimmed.empty()) return false;
  const QUrl parsed(QString::fromStdString(trimmed), QUrl::StrictMode);
  if (!parsed.isValid()) return false;
  // Text before an "@" can look like the host although the connection goes to what follows it, so
  // links with user information are refused outright.
  if (parsed.scheme().toLower() != QStringLiteral("https") || !parsed.userInfo().isEmpty()) {
    return false;
  }
  const std::string host = parsed.host().toLower().toStdString();
  if (host.empty()) return false;
  for (const std::string& entry : hosts) {
    // Accepts the entry itself or a subdomain, with the dot required just before the match. For
    // the entry "b.c", the host "a.b.c" has a dot at index 5 - 3 - 1 = 1 and passes; "xb.c" has
    // "x" at index 0 and fails.
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// Maps the common spellings to one name, for example " AMD64 " to "x86_64". An unknown name comes
// back trimmed and lowercased, so there is no failure to handle.
std::string normalizeAbi(std::string_view name) {
  const std::string lower = strings::AsciiLower(strings::TrimAsciiWhitespace(name));
  if (lower == "arm64" || lower == "aarch64" || lower == "arm64-v8a") return "arm64-v8a";
  if (lower == "armeabi-v7a" || lower == "armv7" || lower == "armeabi") return "armeabi-v7a";
  if (lower == "x86_64" || lower == "x64" || lower == "amd64") return "x86_64";
  return lower;
}

Result<AbiArtifact> AbiArtifact::fromJson(const ordered_json& object) {
  Result<std::optional<std::string>> url = TextMember(object, "url");
  if (!url) return url.error();
  AbiArtifact out;
  out.url = Trimmed(url->value_or(""));
  // Absent, null and blank links all arrive here as empty text; a link of another JSON type has
  // already returned a type error.
  if (out.url.empty()) return Invalid("abi_url_missing");
  Result<std::optional<std::string>> sha = TextMember(object, "sha256");
  if (!sha) return sha.error();
  out.sha256 = Trimmed(sha->value_or(""));
  if (!Sha256Digest::isDigest(out.sha256)) return Invalid("abi_sha256_missing_or_invalid");
  auto size = object.find("size");
  if (size == object.end() || !size->is_number_integer() ||
      (size->is_number_unsigned() ? size->get<uint64_t>() == 0 || size->get<uint64_t>() > INT64_MAX
                                  : size->get<int64_t>() <= 0)) {
    return Invalid("abi_size_missing_or_invalid");
  }
  out.size = size->get<int64_t>();
  return out;
}

ordered_json AbiArtifact::toJson() const {
  return ordered_json{{"url", url}, {"sha256", sha256}, {"size", size}};
}

std::string AbiArtifact::toString() const {
  return "AbiArtifact(url: " + url + ", size: " + std::to_string(size) + ", sha256: " + sha256 + ")";
}

UpdateInfo::UpdateInfo(std::string version, std::string url, std::optional<std::string> sha256,
                       std::optional<int64_t> size, std::optional<WallTime> expiresAt,
                       std::optional<std::string> notes, std::optional<std::string> minVersion,
                       std::vector<std::string> changes, std::optional<Abis> abis)
    : version_(std::move(version)),
      url_(std::move(url)),
      sha256_(std::move(sha256)),
      size_(size),
      expires_at_(expiresAt),
      notes_(std::move(notes)),
      min_version_(std::move(minVersion)),
      changes_(std::move(changes)),
      abis_(std::move(abis)) {
  // An empty table means the same as none, so both compare equal and toJson writes neither.
  if (abis_ && abis_->empty()) abis_.reset();
}

// Text members of the wrong type, a missing version or link and a malformed artifact fail the
// whole parse. An unusable changes, size or expiresAt is simply left out. With skipHostCheck the
// host rule is lifted for the main link and the artifacts alike, while the other checks stay.
Result<UpdateInfo> UpdateInfo::fromJson(const ordered_json& object, bool skipHostCheck) {
  if (!object.is_object()) return Invalid("update description is not an object");
  Result<std::optional<std::string>> version = TextMember(object, "version");
  if (!version) return version.error();
  Result<std::optional<std::string>> url = TextMember(object, "url");
  if (!url) return url.error();
  if (!*version || Trimmed(**version).empty()) return Invalid("Missing or empty \"version\" field");
  if (!*url || Trimmed(**url).empty()) return Invalid("Missing or empty \"url\" field");
  const std::string trimmed_url = Trimmed(**url);
  if (!skipHostCheck && !isAllowedBinaryUpdateUrl(trimmed_url)) {
    const std::vector<std::string>& hosts = updateDownloadHosts();
    // Entry 2 is the first code-hosting host from the build. If the build gave none, the second
    // service domain is named instead.
    return Invalid("Disallowed update URL: scheme must be https:// and host must be " + hosts[0] +
                   " or " + (hosts.size() > 2 ? hosts[2] : hosts[1]) + " (or subdomains)");
  }

  std::vector<std::string> changes;
  if (auto it = object.find("changes"); it != object.end() && it->is_array()) {
    for (const ordered_json& element : *it) {
      std::string line;
      if (element.is_string()) {
        line = element.get<std::string>();
      } else if (!element.is_null()) {
        // A non-text element is kept as its JSON text, so the number 5 becomes the line "5". Null
        // leaves the line empty and is dropped below.
        line = element.dump();
      }
      line = Trimmed(line);
      if (!line.empty()) changes.push_back(std::move(line));
    }
  }

  Abis abis;
  auto table = object.find("abis");
  // The second name is tried only when "abis" is absent or null; an empty or wrongly typed "abis"
  // does not fall back to it.
  if (table == object.end() || table->is_null()) table = object.find("artifacts");
  if (table != object.end() && table->is_object()) {
    for (const auto& [key, value] : table->items()) {
      if (!value.is_object()) continue;
      Result<AbiArtifact> artifact = AbiArtifact::fromJson(value);
      // The artifact is validated before its host is looked at, so a malformed entry fails the
      // description even if its host would have been skipped. A well-formed entry on a host
      // outside the list loses just that entry.
      if (!artifact) return artifact.error();
      if (!skipHostCheck && !isAllowedHostInList(artifact->url, updateDownloadHosts())) continue;
      // Keys are lowercased but not mapped to canonical names: "AArch64" is stored as "aarch64"
      // and left for the alias search in resolveForAbi.
      const std::string name = strings::AsciiLower(strings::TrimAsciiWhitespace(key));
      bool replaced = false;
      for (auto& [existing, stored] : abis) {
        if (existing == name) {
          // Keys that differ only in case or outer spaces collide here; the later one wins but
          // keeps the earlier one's place, and the table stays free of duplicates.
          stored = *artifact;
          replaced = true;
        }
      }
      if (!replaced) abis.emplace_back(name, *artifact);
    }
  }

  Result<std::optional<std::string>> sha = TextMember(object, "sha256");
  if (!sha) return sha.error();
  Result<std::optional<std::string>> notes = TextMember(object, "notes");
  if (!notes) return notes.error();
  Result<std::optional<std::string>> min_version = TextMember(object, "minVersion");
  if (!min_version) return min_version.error();
  std::optional<int64_t> size;
  // Unlike an artifact's size, this one is optional: a non-integer or a value above INT64_MAX
  // leaves it empty without failing the parse.
  if (auto it = object.find("size"); it != object.end() && it->is_number_integer() &&
                                     !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    size = it->get<int64_t>();
  }
  std::optional<WallTime> expires;
  if (auto it = object.find("expiresAt"); it != object.end() && it->is_string()) {
    // Text that does not parse as a time leaves the expiry empty. Precision ends at milliseconds.
    if (std::optional<QDateTime> t =
            support::ParseIsoDateTime(QString::fromStdString(it->get<std::string>()))) {
      expires = WallTime(std::chrono::milliseconds(t->toMSecsSinceEpoch()));
    }
  }
  return UpdateInfo(Trimmed(**version), trimmed_url, TrimmedOptional(*sha), size, expires,
                    TrimmedOptional(*notes), TrimmedOptional(*min_version), std::move(changes),
                    abis.empty() ? std::nullopt : std::optional<Abis>(std::move(abis)));
}

// Optional members that are absent are omitted, not written as null. The table is written as
// "abis" even when it was read from "artifacts".
ordered_json UpdateInfo::toJson() const {
  ordered_json out{{"version", version_}, {"url", url_}};
  if (sha256_) out["sha256"] = *sha256_;
  if (size_) out["size"] = *size_;
  if (expires_at_) out["expiresAt"] = FormatIsoUtc(*expires_at_);
  if (notes_) out["notes"] = *notes_;
  if (min_version_) out["minVersion"] = *min_version_;
  if (!changes_.empty()) out["changes"] = changes_;
  if (abis_) {
    ordered_json table = ordered_json::object();
    for (const auto& [key, artifact] : *abis_) table[key] = artifact.toJson();
    out["abis"] = std::move(table);
  }
  return out;
}

// An empty member of Replace keeps the old value, so this cannot clear a digest or size.
UpdateInfo UpdateInfo::copyWith(const Replace& replace) const {
  UpdateInfo copy = *this;
  if (replace.url) copy.url_ = *replace.url;
  if (replace.sha256) copy.sha256_ = *replace.sha256;
  if (replace.size) copy.size_ = *replace.size;
  if (replace.changes) copy.changes_ = *replace.changes;
  return copy;
}

// A version that cannot be parsed on either side gives false, so a damaged number does not produce
// an offer. 1.4.0 is newer than 1.2.0, while equal versions are not.
bool UpdateInfo::isNewerThan(std::string_view version) const {
  std::optional<SemVer> mine = SemVer::tryParse(std::string_view(version_));
  std::optional<SemVer> other = SemVer::tryParse(version);
  return mine && other && *mine > *other;
}

bool UpdateInfo::isMandatoryFor(std::string_view installedVersion) const {
  if (!min_version_ || Trimmed(*min_version_).empty()) return false;
  std::optional<SemVer> installed = SemVer::tryParse(installedVersion);
  std::optional<SemVer> minimum = SemVer::tryParse(std::string_view(*min_version_));
  // Strictly below: with the minimum 2.0.0, an installed 1.5.0 must update but 2.0.0 itself need
  // not. An unparsable version on either side makes the update optional.
  return installed && minimum && *installed < *minimum;
}

// The pointer leads into this object's own table and is valid only while the object lives and the
// table is unchanged.
const AbiArtifact* UpdateInfo::Find(std::string_view key) const {
  if (!abis_) return nullptr;
  for (const auto& [name, artifact] : *abis_) {
    if (name == key) return &artifact;
  }
  return nullptr;
}

// Covers tables that use an alternative spelling as their key. The aliases repeat those in
// normalizeAbi without the canonical name, so a new spelling has to be added in both places.
const AbiArtifact* UpdateInfo::findAliasArtifact(std::string_view canonical) const {
  std::array<std::string_view, 2> aliases;
  if (canonical == "arm64-v8a") {
    aliases = {"arm64", "aarch64"};
  } else if (canonical == "armeabi-v7a") {
    aliases = {"armv7", "armeabi"};
  } else if (canonical == "x86_64") {
    aliases = {"x64", "amd64"};
  } else {
    return nullptr;
  }
  for (std::string_view alias : aliases) {
    if (const AbiArtifact* found = Find(alias)) return found;
  }
  return nullptr;
}

UpdateInfo UpdateInfo::resolveForAbi(const std::vector<std::string>& preferred) const {
  if (!abis_ || abis_->empty() || preferred.empty()) return *this;
  // The caller's order decides: the first name with a match wins. For "x64" and a table holding
  // only "amd64", the canonical "x86_64" is missing, "x64" itself is missing, and the alias search
  // then finds "amd64".
  for (const std::string& name : preferred) {
    const std::string canonical = normalizeAbi(name);
    const AbiArtifact* artifact = Find(canonical);
    if (artifact == nullptr) {
      artifact = Find(strings::AsciiLower(strings::TrimAsciiWhitespace(name)));
    }
    if (artifact == nullptr) artifact = findAliasArtifact(canonical);
    if (artifact != nullptr && !artifact->url.empty()) {
      // Link, digest and size are replaced together because they describe one file; mixing them
      // with the general values would make verification fail. The change lines stay as they are.
      return copyWith({.url = artifact->url,
                       .sha256 = artifact->sha256,
                       .size = artifact->size,
                       .changes = std::nullopt});
    }
  }
  // No preferred name matched, so the description's general link, digest and size stay in force.
  return *this;
}

std::optional<std::string> UpdateInfo::meaningfulNotes() const {
  if (!notes_) return std::nullopt;
  const std::string trimmed = Trimmed(*notes_);
  if (trimmed.empty()) return std::nullopt;
  // Needs at least three numeric parts, so "1.2.3" matches and "1.2" does not. A single match
  // anywhere discards the notes as a whole, not just the line containing it.
  static const QRegularExpression version_like(QStringLiteral(R"(\b\d+\.\d+(?:\.\d+)+\b)"));
  // A line about a product beta (or the vuru pre-release line) says nothing a user needs.
  static const QRegularExpression beta_line(QStringLiteral(R"(vantora.*\b(?:beta|vuru)\b)"),
                                            QRegularExpression::CaseInsensitiveOption);
  const QString text = QString::fromStdString(trimmed);
  if (version_like.match(text).hasMatch() || beta_line.match(text).hasMatch()) return std::nullopt;
  return trimmed;
}

bool UpdateInfo::operator==(const UpdateInfo& other) const {
  // Versions are compared as text, not by precedence, so "v1.4.0" and "1.4.0" make two
  // descriptions unequal.
  return version_ == other.version_ && url_ == other.url_ && sha256_ == other.sha256_ &&
         size_ == other.size_ && expires_at_ == other.expires_at_ && notes_ == other.notes_ &&
         min_version_ == other.min_version_ && ListEquals(changes_, other.changes_) &&
         MapEquals(abis_, other.abis_);
}

std::string UpdateInfo::toString() const {
  std::string keys = "null";
  if (abis_) {
    keys = "[";
    // Lists the keys without their artifacts, for example "[arm64-v8a, x86_64]"; no table at all
    // prints as null.
    for (size_t i = 0; i < abis_->size(); ++i) keys += (i ? ", " : "") + (*abis_)[i].first;
    keys += "]";
  }
  return "UpdateInfo(version: " + version_ + ", minVersion: " + min_version_.value_or("null") +
         ", url: " + url_ + ", abis: " + keys + ")";
}

bool UpdateInfo::isAllowedBinaryUpdateUrl(std::string_view url) {
  return isAllowedHostInList(url, updateDownloadHosts());
}

// Wider than the download rule by the messenger hosts, so a link accepted here may still be
// refused as an update file.
bool UpdateInfo::isAllowedBrowserUrl(std::string_view url) {
  return isAllowedHostInList(url, browserHosts());
}

}  // namespace vantora::ui::update
