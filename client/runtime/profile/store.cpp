#include "client/runtime/profile/store.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "client/runtime/internal/crypto/secure.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/ids/random.h"
#include "client/runtime/profile/json_text.h"
#include "client/runtime/profile/parse.h"
#include "client/runtime/profile/protectedfile/protected_file.h"
#include "client/runtime/profile/temp_file.h"

namespace vantora::profile {
namespace {

// A stored file is the header and a blob of at most one document plus a small overhead; a larger
// file cannot hold a valid profile and is not read in full.
constexpr size_t kMaxStoredFileBytes = 2 * kMaxProfileBytes;

Error NotFound() { return Error(kErrNotFound); }

Metadata MetadataOf(const Profile& p) { return Metadata{p.ID, p.Engine, p.Transport}; }

// The plain document of a stored file, or the unwrap failure. A file too large to be a profile
// gives an empty document, which no parser accepts.
Result<std::string> ReadPlain(const fs::CappedRead& file) {
  if (file.too_large) return std::string();
  Result<platform::SecretBytes> plain = unprotectProfile(crypto::AsBytes(file.data));
  if (!plain) return plain.error();
  return crypto::AsString(plain->view());
}

}  // namespace

std::string ProfileFileName(std::string_view id) {
  return ids::HexLower(crypto::AsBytes(id)) + ".json";
}

Result<std::string> Metadata::JSON() const {
  nlohmann::ordered_json doc = {{"id", ID}, {"engine", Engine}, {"transport", Transport}};
  return DumpCompact(doc);
}

Result<Store> NewStore(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return Error(kErrStorePathRequired);
  if (Status s = fs::MkdirAll(dir); !s) return s.error();
  return Store(dir);
}

Result<Metadata> Store::Save(std::string_view document) const {
  Result<Profile> profile = Parse(document);
  if (!profile) return profile.error();
  if (profile->ID.size() > kMaxStoredIDBytes) return ErrInvalid();
  Result<crypto::Bytes> wrapped = protectProfile(crypto::AsBytes(document));
  if (!wrapped) return wrapped.error();
  const std::filesystem::path target = dir_ / ProfileFileName(profile->ID);
  Result<std::filesystem::path> temp = WriteTempFile(dir_, ".profile-", ".tmp", *wrapped);
  if (!temp) return temp.error();
  Status replaced = ReplaceWith(*temp, target);
  // Best effort: the temporary is gone after a successful replace anyway.
  (void)fs::RemoveFile(*temp, true);
  if (!replaced) return replaced.error();
  return MetadataOf(*profile);
}

Result<std::string> Store::Load(std::string_view id) const {
  // Beyond 128 bytes an id is invalid; beyond 125 its file name would be too long, so the store
  // never wrote one.
  if (id.empty() || id.size() > kMaxStoredIDBytes) return NotFound();
  Result<fs::CappedRead> file = fs::ReadCapped(dir_ / ProfileFileName(id), kMaxStoredFileBytes);
  if (!file) {
    if (fs::IsNotFound(file.error())) return NotFound();
    return file.error();
  }
  Result<std::string> plain = ReadPlain(*file);
  if (!plain) return plain.error();
  Result<Profile> profile = Parse(*plain);
  if (!profile || profile->ID != id) {
    crypto::SecureWipe(std::span<char>(plain->data(), plain->size()));
    return NotFound();
  }
  return plain;
}

Result<std::vector<Metadata>> Store::List() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec)
    return Error::Win(win::CodeFromErrno(ec.value()),
                      "list " + dir_.native() + ": " + ec.message());
  std::vector<std::filesystem::path> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Only regular files count: a link is never followed and a folder is never a profile.
    const std::filesystem::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (!std::filesystem::is_regular_file(status)) continue;
    const std::string name = it->path().filename().native();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".json") != 0) continue;
    names.push_back(it->path());
  }
  if (ec)
    return Error::Win(win::CodeFromErrno(ec.value()),
                      "list " + dir_.native() + ": " + ec.message());
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
    return a.filename().native() < b.filename().native();
  });

  std::vector<Metadata> out;
  for (const std::filesystem::path& path : names) {
    Result<fs::CappedRead> file = fs::ReadCapped(path, kMaxStoredFileBytes);
    if (!file) return file.error();
    Result<std::string> plain = ReadPlain(*file);
    if (!plain) continue;
    Result<Profile> profile = Parse(*plain);
    crypto::SecureWipe(std::span<char>(plain->data(), plain->size()));
    if (!profile) continue;
    out.push_back(MetadataOf(*profile));
  }
  return out;
}

}  // namespace vantora::profile
