/*
 * Writes the marker that names the engine's adapter, by two routes that share one document format.
 * The first save creates the file and refuses to touch an existing one; later saves replace it
 * whole through a temporary file, so a reader does not meet a half-written document.
 */
#include "client/runtime/vuru/engine/owner_marker.h"

#include <chrono>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/atomic_replace.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/platform/filesec/file_io.h"
#include "client/runtime/platform/filesec/safe_open.h"

namespace vantora::vuru {
namespace {

// Three attempts have two waits between them, so at most about 100 ms is spent sleeping.
constexpr int kRenameAttempts = 3;
constexpr std::chrono::milliseconds kRenameWait{50};

// These two codes can come from another process holding the file open for a moment; other errors
// are not worth a retry.
bool RenameMayPass(const Error& err) {
  return err.HasWinCode(win::kErrorSharingViolation) || err.HasWinCode(win::kErrorAccessDenied);
}

}  // namespace

std::string vuruOwnerDocument(const vuruOwner& owner) {
  vantora::json::Writer w(vantora::json::Escaping::kHtmlSafe);
  w.Field("name", owner.Name).Field("index", owner.Index);
  // An adapter not yet seen, named "a", gives {"name":"a","index":0}: the zero index is written,
  // the zero LUID is not.
  if (owner.LUID != 0) w.Field("luid", owner.LUID);
  Result<std::string> text = w.Dump();
  // A name that is not UTF-8 cannot be an adapter alias; the empty object keeps the marker
  // readable as "unknown owner" rather than failing the launch here.
  std::string doc = text ? *text : std::string("{}");
  doc += '\n';
  return doc;
}

// `created` is not touched when the folder or the open fails, so the caller must set it to false
// beforehand. After a failed write the file stays, and the flag tells the caller that it is there.
Status saveVuruOwner(const std::filesystem::path& marker, const vuruOwner& owner, bool* created) {
  if (Status s = fs::MkdirAll(marker.parent_path()); !s) return s;
  Result<platform::FileHandle> file = platform::OpenNoFollow(
      marker, {.access = platform::FileAccess::kWrite, .create = platform::FileCreate::kCreateNew});
  if (!file) return file.error();
  *created = true;
  std::vector<Error> errors;
  if (Status s = platform::WriteFile(*file, vuruOwnerDocument(owner)); !s) {
    errors.push_back(s.error());
  }
  // Flushed even after a failed write, so that both errors can be reported.
  if (Status s = platform::FlushFile(*file); !s) errors.push_back(s.error());
  file->Reset();
  if (!errors.empty()) return Error::Join(std::move(errors));
  return OkStatus();
}

Status persistVuruOwner(const Context& ctx, const std::filesystem::path& marker,
                        const vuruOwner& owner) {
  Result<std::filesystem::path> temp =
      fs::WriteTempExclusive(marker.parent_path(), kVuruOwnerTempPrefix, vuruOwnerDocument(owner));
  if (!temp) return temp.error();
  Status renamed = OkStatus();
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    renamed = fs::ReplaceByHandle(*temp, marker);
    // Leaving on the last attempt keeps its error and avoids a pointless sleep.
    if (renamed || !RenameMayPass(renamed.error()) || attempt == kRenameAttempts) break;
    // A context that ends during the pause stops the retries; the joined error keeps the rename
    // failure beside the context's.
    if (Status slept = SleepFor(ctx, kRenameWait); !slept) {
      renamed = Error::Join(renamed.error(), slept.error());
      break;
    }
  }
  // After a successful rename the name is gone already.
  IgnoreError(fs::RemoveFile(*temp, true));  // a stray temporary is never read
  return renamed;
}

}  // namespace vantora::vuru
