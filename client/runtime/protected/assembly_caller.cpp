/*
 * Reads the caller account from a file through the trusted read, and later proves that file
 * unchanged by reading it again. Sealing and proving go through the same parser, so both hold the
 * text to one rule. A failed read or parse is not passed on as such but answered with
 * ErrProtectedAssembly.
 */
#include "client/runtime/protected/assembly_caller.h"

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/guarded.h"
#include "client/runtime/protected/token_publication.h"
#include "client/runtime/protectedtun/sealed_configuration.h"

namespace vantora::protecteddeploy {

Result<std::string> ParseProtectedAssemblyCaller(std::string_view bytes) {
  // The limit counts bytes before trimming, so padding uses it up: a 45-byte SID passes behind 83
  // spaces and fails behind 84.
  if (bytes.empty() || bytes.size() > kMaxAssemblyCallerBytes) return ErrProtectedAssembly;
  const std::string_view sid = strings::TrimAsciiWhitespace(bytes);
  // The same account rule as the token's reader: valid, canonical, one machine or domain account.
  if (!ValidProtectedTokenCaller(sid)) return ErrProtectedAssembly;
  // The trimmed view points into the caller's bytes, so the account is copied out.
  return std::string(sid);
}

Result<std::shared_ptr<SealedProtectedAssemblyCaller>> SealedProtectedAssemblyCaller::Seal(
    const std::filesystem::path& folder, Trust trusted) {
  if (!trusted) return ErrProtectedAssembly;
  const std::filesystem::path path = folder / kAssemblyCallerFile;
  Result<protectedtun::TrustedRead> read =
      protectedtun::ReadProtectedTunConfigurationIdentity(path, trusted);
  if (!read) return ErrProtectedAssembly;
  Result<std::string> sid = ParseProtectedAssemblyCaller(read->bytes);
  if (!sid) return ErrProtectedAssembly;
  auto sealed = std::shared_ptr<SealedProtectedAssemblyCaller>(new SealedProtectedAssemblyCaller());
  sealed->path_ = path;
  // Moved only after parsing, which needs the bytes; the parsed account is a copy of its own.
  sealed->data_ = std::move(read->bytes);
  sealed->sid_ = std::move(*sid);
  sealed->identity_ = read->identity;
  sealed->trusted_ = std::move(trusted);
  return sealed;
}

Status SealedProtectedAssemblyCaller::Unchanged(const Context& ctx) const {
  return AssemblyCheck(
      ctx,
      [&]() -> Status {
        if (!trusted_) return ErrProtectedAssembly;
        Result<protectedtun::TrustedRead> read =
            protectedtun::ReadProtectedTunConfigurationIdentity(path_, trusted_);
        // The identity catches a byte-identical file put in place of the sealed one; the bytes
        // catch even an added space that would trim to the same account.
        if (!read || !protectedtun::SameIdentity(read->identity, identity_) ||
            read->bytes != data_) {
          return ErrProtectedAssembly;
        }
        Result<std::string> sid = ParseProtectedAssemblyCaller(read->bytes);
        return sid && *sid == sid_ ? OkStatus() : Status(ErrProtectedAssembly);
      },
      ErrProtectedAssembly);
}

}  // namespace vantora::protecteddeploy
