// The protected host token file: `host.token` put into the data folder so that it exists only
// complete, carries a fixed protected descriptor (Local System and Administrators full access, the
// one caller SID read access), cannot be swapped through a moved or linked folder while it exists
// (every folder from the volume root down is held open), can be proven at any time to be the very
// file written with the expected content, and is removed in a way that proves the removal. Every
// failure is ErrProtectedToken.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/base/file_handle.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/filesec/security_descriptor.h"

namespace vantora::protecteddeploy {

inline constexpr std::string_view kProtectedTokenFile = "host.token";
inline constexpr std::string_view kProtectedTokenTempPrefix = ".vantora-protected-token-";
inline constexpr size_t kProtectedTokenBytes = 65;

// A machine or domain account: valid, canonical, "S-1-5-21-" and seven hyphens in all.
bool ValidProtectedTokenCaller(std::string_view sid);

// The descriptor the token file is created with, for `caller`.
std::string ProtectedTokenSddl(std::string_view caller);

// Exactly the protected descriptor: owner Local System or Administrators; a protected list of
// three allow entries without flags — Local System and Administrators full access, `caller`
// read access — each SID once.
bool TrustedProtectedTokenDescriptor(const platform::SecurityDescriptor& sd,
                                     std::string_view caller);

// The handle's information when it shows a usable token folder or file: no link, the expected
// kind, and for the file one link and exactly 65 bytes.
Result<platform::FileInfo> ProtectedTokenInfo(platform::HandleRef h, bool folder);

class ProtectedSupervisorTokenWitness;

class ProtectedTokenPublication {
 public:
  using TrustPath = std::function<bool(const std::filesystem::path&)>;
  using TrustHandle = std::function<bool(platform::HandleRef)>;

  // `path` names `host.token` (absolute, clean); `token` is 64 lower-case hexadecimal
  // characters of 32 bytes. The descriptor text is applied when the file is created.
  static Result<std::unique_ptr<ProtectedTokenPublication>> Make(std::filesystem::path path,
                                                                 std::string_view token,
                                                                 TrustPath trust_path,
                                                                 TrustHandle trust_handle,
                                                                 std::string sddl);
  // The handle trust of the service: the descriptor read from the handle passes
  // TrustedProtectedTokenDescriptor for `caller`.
  static TrustHandle DescriptorTrust(std::string caller);

  ~ProtectedTokenPublication();

  // Runs once: pins the folders, writes the token under a fresh temporary name, renames it by
  // its folder to `host.token` without replacing anything and proves the result.
  Status Publish(const Context& ctx);
  // Proves the published file is still the one written, with `expected` as its token. A
  // failure in the file checks is final.
  Status VerifyPublication(const Context& ctx, std::string_view expected);
  // Removes what was created (only the very file, by identity), proves the removal and unpins
  // the folders; final, and succeeds at once when already done.
  Status Revoke(const Context& ctx);

 private:
  // The supervisor's witness works on a publication it never publishes: it pins, checks and
  // finally removes the file the child published under the same description.
  friend class ProtectedSupervisorTokenWitness;

  struct Directory {
    std::filesystem::path path;
    platform::FileHandle h;
    platform::FileIdentity id;
  };

  ProtectedTokenPublication() = default;
  Status PublishLocked(const Context& ctx);
  Status RevokeLocked(const Context& ctx);
  Status PinDirectories();
  Status VerifyDirectories();
  Status VerifyFile(platform::HandleRef file);
  // The pinned data folder (the last pinned directory), in which every file operation happens
  // by handle; and the file named like `file` opened for reading in it.
  platform::HandleRef DataFolder() const;
  Result<platform::FileHandle> OpenInDataFolder(const std::filesystem::path& file) const;

  std::mutex mu_;
  std::filesystem::path path_;
  std::string token_;
  TrustPath trust_path_;
  TrustHandle trust_handle_;
  std::string sddl_;
  bool attempted_ = false;
  bool published_ = false;
  bool retired_ = false;
  bool created_ = false;
  bool pending_ = false;
  bool verification_failed_ = false;
  std::filesystem::path current_;
  platform::FileIdentity identity_;
  platform::FileHandle file_;
  std::vector<Directory> directories_;
};

// The service's publication of `host.token` in `data_folder`, which must be `Vantora` in the
// ProgramData known folder (letter case aside), readable by the account `caller` alone besides
// Local System and Administrators; paths are believed through TrustedProtectedTokenPath and the
// file through its descriptor.
Result<std::unique_ptr<ProtectedTokenPublication>> PrepareServiceProtectedToken(
    const std::filesystem::path& data_folder, std::string_view token, std::string_view caller);

}  // namespace vantora::protecteddeploy
