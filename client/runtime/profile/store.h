// The profile store: one protected file per profile in a folder of the user's data, named by the
// hexadecimal form of the profile's id. Save, load by id, and list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::profile {

inline constexpr std::string_view kErrNotFound = "profile_not_found";
inline constexpr std::string_view kErrStorePathRequired = "profile_store_path_required";

// A file name is twice the id's length plus ".json"; longer ids would exceed the 255 bytes a
// file name may have, so the store never writes them.
inline constexpr size_t kMaxStoredIDBytes = 125;

struct Metadata {
  std::string ID;
  std::string Engine;
  std::string Transport;

  // {"id":…,"engine":…,"transport":…}
  Result<std::string> JSON() const;
};

class Store {
 public:
  const std::filesystem::path& dir() const { return dir_; }

  // Parses the document, wraps it for the current account and replaces the profile's file in
  // one rename. The document is stored exactly as given.
  Result<Metadata> Save(std::string_view document) const;
  // The plain document stored under `id`; profile_not_found when there is none, when it does
  // not parse or when its id differs.
  Result<std::string> Load(std::string_view id) const;
  // Every "*.json" file that unwraps and parses, in file-name order; others are skipped.
  Result<std::vector<Metadata>> List() const;

 private:
  friend Result<Store> NewStore(const std::filesystem::path& dir);
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::filesystem::path dir_;
};

// The folder must be absolute; it and its parents are created when missing.
Result<Store> NewStore(const std::filesystem::path& dir);

// The profile's file name: the id's bytes in lower-case hexadecimal, then ".json".
std::string ProfileFileName(std::string_view id);

}  // namespace vantora::profile
