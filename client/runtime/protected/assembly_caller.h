// The sealed assembly caller: `owner.sid` beside the executable names the one account allowed to
// use the protected host. It is read once with the trusted read, kept with its exact bytes and
// identity, and proven unchanged (same file, same bytes, same account) whenever asked.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/filesec/safe_open.h"

namespace vantora::protecteddeploy {

inline constexpr std::string_view kAssemblyCallerFile = "owner.sid";
inline constexpr size_t kMaxAssemblyCallerBytes = 128;

// At most 128 bytes; white space around it aside, the canonical text of a machine or domain
// account's SID. Anything else is ErrProtectedAssembly.
Result<std::string> ParseProtectedAssemblyCaller(std::string_view bytes);

class SealedProtectedAssemblyCaller {
 public:
  using Trust = std::function<bool(const std::filesystem::path&)>;

  // Reads `owner.sid` in `folder` with the trusted read and parses it.
  static Result<std::shared_ptr<SealedProtectedAssemblyCaller>> Seal(
      const std::filesystem::path& folder, Trust trusted);

  // The file is still the sealed one, with the same bytes naming the same account.
  Status Unchanged(const Context& ctx) const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& sid() const { return sid_; }

 private:
  std::filesystem::path path_;
  std::string data_;
  std::string sid_;
  platform::FileInfo identity_;
  Trust trusted_;
};

}  // namespace vantora::protecteddeploy
