/*
 * Keeps one subscription in memory and mirrors it to an encrypted file. Construction loads the
 * file; saving and expiring change the held value first and then write it, so a failed write costs
 * persistence but not the current session. Loading also rewrites files in an older shape, and
 * without a file path the store works in memory alone. Reading goes from capped bytes through
 * decryption to JSON decoding, and a failure at any of these steps leaves the held value as it
 * was.
 */
#include "ui/vuru/vuru_subscription_store.h"

#include <QDebug>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/profile/protectedfile/protected_file.h"
#include "ui/vuru/vuru_subscription_validator.h"

namespace vantora::ui::vuru {
namespace {

namespace stdfs = std::filesystem;

// How long one store may wait for a file that another program holds open.
constexpr auto kSubscriptionWriteBudget = std::chrono::seconds(5);

// Whether anything is stored under the name, whatever it is: the folder's check decides
// whether it may be used.
bool StoredFileExists(const stdfs::path& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present. An error
  // other than absence also reads as not present, without throwing.
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// A valid object without a usable url gives a Decoded with no subscription, which differs from
// text that could not be decoded at all.
struct Decoded {
  std::optional<VuruSubscription> subscription;
  bool has_raw_config = false;
};

// Nothing when the text is no object or a member has the wrong type.
std::optional<Decoded> DecodeSubscription(const std::string& text) {
  // With exceptions off, bad text gives a discarded value, which the object check then refuses.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  // A missing or null member succeeds and leaves the output empty; false is returned for a wrong
  // type alone.
  auto optional_text = [&](const char* name, std::optional<QString>* out) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = QString::fromStdString(it->get<std::string>());
    return true;
  };
  auto optional_integer = [&](const char* name, std::optional<qint64>* out) {
    auto it = doc.find(name);
    if (it == doc.end() || it->is_null()) return true;
    // Refuses fractions and also floating forms such as 1.0.
    if (!it->is_number_integer()) return false;
    // 9223372036854775808 is one above the signed maximum and would turn negative in the
    // conversion, so it is refused.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) return false;
    *out = it->get<int64_t>();
    return true;
  };
  std::optional<QString> url, expires, plan;
  std::optional<qint64> used, limit;
  // One member of the wrong type rejects the whole document, even when the url is good.
  if (!optional_text("url", &url) || !optional_text("expiresAt", &expires) ||
      !optional_text("planName", &plan) || !optional_integer("trafficUsedBytes", &used) ||
      !optional_integer("trafficLimitBytes", &limit)) {
    return std::nullopt;
  }
  Decoded out;
  out.has_raw_config = doc.contains("rawConfig");
  if (url && !url->isEmpty()) {
    VuruSubscription sub{
        .url = *url, .planName = plan, .trafficUsedBytes = used, .trafficLimitBytes = limit};
    if (expires) {
      QDateTime when = QDateTime::fromString(*expires, Qt::ISODateWithMs);
      // An unreadable date costs just the expiry; the link and the other members are kept.
      if (when.isValid()) sub.expiresAt = when;
    }
    out.subscription = std::move(sub);
  }
  return out;
}

}  // namespace

std::string EncodeSubscription(const VuruSubscription& subscription) {
  // An absent value is written as null rather than left out, so all five members are present in
  // the file.
  auto text_or_null = [](const std::optional<QString>& value) {
    return value ? nlohmann::ordered_json(value->toStdString()) : nlohmann::ordered_json();
  };
  auto integer_or_null = [](const std::optional<qint64>& value) {
    return value ? nlohmann::ordered_json(static_cast<int64_t>(*value)) : nlohmann::ordered_json();
  };
  // The ordered type keeps insertion order; the plain json type would sort the members by name.
  nlohmann::ordered_json doc;
  doc["url"] = subscription.url.toStdString();
  // Converted to UTC before formatting: 12:00 at +03:00 is written as 09:00:00.000Z.
  doc["expiresAt"] = text_or_null(
      subscription.expiresAt
          ? std::optional<QString>(subscription.expiresAt->toUTC().toString(Qt::ISODateWithMs))
          : std::nullopt);
  doc["planName"] = text_or_null(subscription.planName);
  doc["trafficUsedBytes"] = integer_or_null(subscription.trafficUsedBytes);
  doc["trafficLimitBytes"] = integer_or_null(subscription.trafficLimitBytes);
  return doc.dump();
}

VuruSubscriptionStore::VuruSubscriptionStore(std::optional<stdfs::path> file)
    : file_(std::move(file)) {
  loadStoredSubscription();
}

Result<stdfs::path> VuruSubscriptionStore::ResolveDefaultStorageFile() {
  const std::vector<stdfs::path> bases = platform::UserAppDataFolders();
  if (bases.empty()) {
    return Error::Win(win::kErrorPathNotFound, "no application data folder for this account");
  }
  // The default when neither variable below points to a file that is already stored.
  stdfs::path base = bases.front();
  // LOCALAPPDATA is tried first and wins if both hold a file. A relative value is skipped, as it
  // would depend on the working directory.
  for (const char* variable : {"LOCALAPPDATA", "APPDATA"}) {
    std::optional<std::string> value = platform::GetEnvironmentVariable(variable);
    if (!value || !stdfs::path(*value).is_absolute()) continue;
    const stdfs::path named = stdfs::path(*value).lexically_normal();
    // A variable redirects the store just when a subscription already lies there, so a new file
    // goes under the account's own folder.
    if (StoredFileExists(named / "Vantora" / kSubscriptionFileName)) {
      base = named;
      break;
    }
  }
  Result<stdfs::path> folder = platform::UserFolderIn(base, "Vantora");
  if (!folder) return folder.error();
  return *folder / kSubscriptionFileName;
}

std::optional<stdfs::path> VuruSubscriptionStore::DefaultStorageFile() {
  Result<stdfs::path> file = ResolveDefaultStorageFile();
  if (file) return *file;
  qDebug().noquote() << QStringLiteral("VuruSubscriptionStore storage error: ") +
                            QString::fromStdString(file.error().Text());
  // No path means a store that holds its subscription for this run and writes nothing.
  return std::nullopt;
}

std::optional<VuruSubscription> VuruSubscriptionStore::getSubscription() {
  // With nothing held, each call tries the file again, so one that becomes readable later is
  // picked up.
  if (!held_) loadStoredSubscription();
  return held_;
}

std::expected<VuruSubscription, QString> VuruSubscriptionStore::saveSubscription(
    const QString& text) {
  const QString trimmed = text.trimmed();
  if (trimmed.isEmpty()) return std::unexpected(QString::fromUtf8(kMsgEmptySubscriptionLink));
  // Has to come before normalising, whose result is dereferenced below without a check.
  if (!VuruSubscriptionValidator::isValidVantoraSubscriptionUrl(trimmed)) {
    return std::unexpected(QString::fromUtf8(kMsgInvalidSubscriptionLink));
  }
  // Built afresh: the expiry and traffic figures of an earlier link do not carry over to the new
  // one.
  VuruSubscription subscription{
      .url = *VuruSubscriptionValidator::normalizeSubscriptionUrl(trimmed),
      .planName = QString::fromUtf8(kDefaultPlanName)};
  // Held before it is written, and the write reports no error, so the caller gets success once the
  // link is valid.
  held_ = subscription;
  persistSubscription(held_);
  return subscription;
}

void VuruSubscriptionStore::markExpired(const QDateTime& now) {
  if (!held_) return;
  // One second back because isExpired compares strictly: with `now` at 12:00:00 the expiry becomes
  // 11:59:59 and the link is expired at once. Traffic figures are dropped here, while the link and
  // plan name stay.
  held_ = VuruSubscription{
      .url = held_->url, .expiresAt = now.addSecs(-1), .planName = held_->planName};
  persistSubscription(held_);
}

void VuruSubscriptionStore::loadStoredSubscription() {
  if (!file_) return;
  auto read = fs::ReadCapped(*file_, kSubscriptionReadCap);
  // An oversized file is treated as no subscription and left untouched.
  if (!read || read->too_large) return;
  // Noted from the raw bytes, because after decryption nothing tells whether the file had been
  // sealed.
  const bool sealed = profile::HasProtectedHeader(crypto::AsBytes(read->data));
  // Another account's blob or a damaged one reads as no subscription; the file stays for the
  // account that can open it.
  auto plain = profile::unprotectData(crypto::AsBytes(read->data));
  if (!plain) return;
  std::optional<Decoded> decoded = DecodeSubscription(crypto::AsString(plain->view()));
  if (!decoded) return;
  if (decoded->subscription) held_ = decoded->subscription;
  // Rewrites a readable file that was stored unsealed, or one that carries rawConfig, which
  // encoding leaves out. An object with rawConfig but no url has nothing to keep, so passing no
  // subscription removes the file.
  if (decoded->has_raw_config || (!sealed && decoded->subscription)) {
    persistSubscription(decoded->subscription);
  }
}

void VuruSubscriptionStore::persistSubscription(
    const std::optional<VuruSubscription>& subscription) {
  if (!file_) return;
  if (!subscription) {
    // A file that cannot be removed is read back at the next start; nothing more to do here.
    IgnoreError(fs::RemoveFile(*file_, /*missing_ok=*/true));
    return;
  }
  auto sealed = profile::protectData(crypto::AsBytes(EncodeSubscription(*subscription)));
  // If sealing fails the old file stays; the link is not written in plain form instead.
  if (!sealed) return;
  // A bare file name has no parent, and then there is no folder to create.
  if (stdfs::path parent = file_->parent_path(); !parent.empty()) {
    if (!fs::MkdirAll(parent)) return;
  }
  auto scope = WithTimeout(Context::Background(), kSubscriptionWriteBudget);
  // A failed store leaves the old file whole, and the held link still connects.
  IgnoreError(fs::WriteFileAtomic(scope.ctx, *file_, crypto::AsString(*sealed)));
}

}  // namespace vantora::ui::vuru
