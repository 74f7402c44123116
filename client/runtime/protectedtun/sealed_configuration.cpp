/*
 * Reads a small configuration file only if it stays one and the same trusted file throughout, and
 * can later prove that it still is. The read compares what the path shows, what the open handle
 * shows and what the path shows again afterwards, and turns each mismatch into one refusal.
 * Sealing parses those bytes and keeps them with the path, predicate and identity, so that
 * Unchanged can repeat the read and compare.
 */
#include "client/runtime/protectedtun/sealed_configuration.h"

#include "client/runtime/platform/filesec/file_io.h"

namespace vantora::protectedtun {
namespace {

// The nanosecond part lets a rewrite within the same second show.
bool SameTimeAndSize(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.size == b.size && a.mtime_sec == b.mtime_sec && a.mtime_nsec == b.mtime_nsec;
}

// Compares device and inode only, where SameIdentity compares the whole id.
bool SameFile(const platform::FileInfo& a, const platform::FileInfo& b) {
  return a.id.dev == b.id.dev && a.id.ino == b.id.ino;
}

}  // namespace

bool SameIdentity(const platform::FileInfo& a, const platform::FileInfo& b) { return a.id == b.id; }

Result<TrustedRead> ReadProtectedTunConfigurationIdentity(const std::filesystem::path& path,
                                                          const TrustPredicate& trusted) {
  const Error untrusted(kConfigurationUntrusted);
  if (!trusted || !trusted(path)) return untrusted;
  Result<platform::FileInfo> before = platform::LinkInfo(path);
  if (!before || before->type != platform::FileType::kRegular) return untrusted;
  if (before->size < 1 || before->size > kMaxConfigurationBytes) return untrusted;
  Result<platform::FileHandle> file =
      platform::OpenNoFollow(path, {.access = platform::FileAccess::kRead, .never_block = true});
  if (!file) return untrusted;
  Result<platform::FileInfo> open = platform::Info(*file);
  Result<std::string> bytes;
  // The path could have been replaced between the check and the open, so the handle must show the
  // same file, size and time as the path did.
  bool ok = open && SameFile(*open, *before) && SameTimeAndSize(*open, *before) &&
            (open->attributes &
             (platform::kFileAttributeDirectory | platform::kFileAttributeReparsePoint)) == 0 &&
            open->links == 1;
  if (ok) {
    // Asks for 8193 bytes, one over the limit, so a file that has grown is refused instead of
    // being cut to 8192.
    bytes = platform::ReadFileAt(*file, 0, kMaxConfigurationBytes + 1);
    Result<platform::FileInfo> after = platform::LinkInfo(path);
    ok = bytes && !bytes->empty() && bytes->size() <= kMaxConfigurationBytes && after &&
         after->type == platform::FileType::kRegular && SameFile(*after, *open) &&
         after->size == bytes->size() && after->mtime_sec == before->mtime_sec &&
         after->mtime_nsec == before->mtime_nsec && trusted(path);
  }
  // A close the system did not confirm turns even a clean read into a refusal.
  if (!platform::CloseFile(*file)) ok = false;
  if (!ok) return untrusted;
  return TrustedRead{std::move(*bytes), *open};
}

Result<SealedConfiguration> SealedConfiguration::Seal(const std::filesystem::path& path,
                                                      TrustPredicate trusted) {
  Result<TrustedRead> read = ReadProtectedTunConfigurationIdentity(path, trusted);
  if (!read) return read.error();
  Result<Configuration> value = Parse(read->bytes);
  if (!value) return value.error();
  SealedConfiguration sealed;
  sealed.path_ = path;
  sealed.bytes_ = std::move(read->bytes);
  sealed.value_ = std::move(*value);
  // Moved only now, as the read above still needed the predicate.
  sealed.trusted_ = std::move(trusted);
  sealed.identity_ = read->identity;
  return sealed;
}

Status SealedConfiguration::Unchanged(const Context& ctx) const {
  const Error unconfirmed(kConfigurationUnconfirmed);
  if (ctx.Done()) return unconfirmed;
  Result<TrustedRead> read = ReadProtectedTunConfigurationIdentity(path_, trusted_);
  if (!read || !SameIdentity(read->identity, identity_) || read->bytes != bytes_) {
    return unconfirmed;
  }
  // The context may have ended during the read, and then even a match isn't confirmed.
  if (ctx.Done()) return unconfirmed;
  return OkStatus();
}

}  // namespace vantora::protectedtun
