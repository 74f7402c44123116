#include "client/runtime/profile/subscription/store.h"

#include <sys/stat.h>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/atomic_replace.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/profile/protectedfile/protected_file.h"
#include "client/runtime/profile/subscription/errors.h"

namespace vantora::profile::subscription {

Result<Store> Store::NewStore(const std::filesystem::path& dir) {
  if (dir.empty()) return Error(kStoreDirRequired);
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(dir, ec);
  if (ec) return Error::WithText("", "subscription store folder: " + ec.message());
  absolute = absolute.lexically_normal();
  if (Status made = fs::MkdirAll(absolute); !made) return made.error();
  return Store(std::move(absolute));
}

Status Store::Save(const Subscription& sub) const {
  if (sub.URL.empty()) return ErrInvalidResponse;
  Result<std::string> doc = EncodeSubscription(sub);
  if (!doc) return doc.error();
  Result<crypto::Bytes> wrapped = protectData(crypto::AsBytes(*doc));
  if (!wrapped) return wrapped.error();
  Result<std::filesystem::path> temp =
      fs::WriteTempExclusive(dir_, ".sub-", crypto::AsString(*wrapped));
  if (!temp) return temp.error();
  Status replaced = fs::ReplaceByHandle(*temp, path());
  // Best effort: the replace error is what the caller learns.
  if (!replaced) (void)fs::RemoveFile(*temp, /*missing_ok=*/true);
  return replaced;
}

Result<Subscription> Store::Load() const {
  Result<fs::CappedRead> content = fs::ReadCapped(path(), kMaxStoredBytes);
  if (!content) {
    if (content.error().HasWinCode(win::kErrorFileNotFound)) return ErrNotStored;
    return content.error();
  }
  if (content->too_large) {
    return Error::WithText(std::string(kRecordInvalid), "the stored subscription is too large");
  }
  Result<platform::SecretBytes> plain = unprotectData(crypto::AsBytes(content->data));
  if (!plain) return plain.error();
  return DecodeSubscription(
      std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

}  // namespace vantora::profile::subscription
