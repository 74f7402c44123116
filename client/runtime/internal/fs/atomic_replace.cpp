/*
 * Swaps a finished file over its target by flushing the source, renaming it and flushing the
 * folder. File access goes through the Ops() table, which tests can replace. AtomicReplace hands
 * ReplaceByHandle to Retried, which repeats it while the failure is a sharing violation or access
 * denied and adds the delete-access probes to the final error. ReplaceByHandleAt makes one attempt
 * inside a folder the caller has already opened.
 */
#include "client/runtime/internal/fs/atomic_replace.h"

#include <functional>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/win_codes.h"

namespace vantora::fs {
namespace {

// A C string call would stop at the first NUL and act on a shorter path than the one given.
bool HoldsNul(const Path& path) { return path.native().find('\0') != std::string::npos; }

bool Retryable(const Error& err) {
  return err.HasWinCode(win::kErrorSharingViolation) || err.HasWinCode(win::kErrorAccessDenied);
}

// Keeps the first error and joins a later close error to it.
void JoinClose(std::optional<Error>& result, Status closed) {
  if (closed) return;
  // With no earlier error the close error becomes the result, so a failed close alone fails the
  // attempt.
  result = result ? Error::Join(*result, closed.error()) : closed.error();
}

std::string ProbeText(const Path& path) {
  Status probe = DeleteAccessProbe(path);
  return probe ? "<nil>" : probe.error().Text();
}

}  // namespace

Status DeleteAccessProbe(const Path& path) { return Ops().delete_probe(path); }

Status ReplaceByHandle(const Path& source, const Path& target) {
  if (!target.is_absolute()) {
    return Error::Win(
        win::kErrorInvalidParameter,
        "replace " + source.native() + " " + target.native() + ": target path is not absolute");
  }
  FileOps& ops = Ops();
  auto file = ops.open(source, OpenFor::kReadNoLink);
  if (!file) return file.error();
  std::optional<Error> result;
  const Path folder = target.parent_path();
  auto dir = ops.open(folder, OpenFor::kFolder);
  // From here on failures are stored instead of returned, because the open source still has to be
  // closed.
  if (!dir) {
    result = dir.error();
  } else {
    // The order matters: renaming before the flush could leave the target name on incomplete
    // contents after a power loss.
    if (Status s = ops.flush(*file, source); !s) {
      result = s.error();
    } else if (Status r = ops.rename_replace(source, target); !r) {
      result = r.error();
    } else if (Status d = ops.flush(*dir, folder); !d) {
      // The new name is in place but may not survive a power loss yet.
      result = d.error();
    }
    JoinClose(result, ops.close(*dir, folder));
  }
  JoinClose(result, ops.close(*file, source));
  if (result) return *result;
  return OkStatus();
}

namespace {

// The retry loop of AtomicReplace around one kind of attempt; the paths name the files in the
// texts and the probes.
Status Retried(const Context& ctx, const Path& source, const Path& target,
               const std::function<Status()>& attempt_once) {
  for (const Path* p : {&source, &target}) {
    if (HoldsNul(*p)) {
      return Error::Win(win::kErrorInvalidParameter,
                        "atomic replacement: path holds a NUL character");
    }
  }
  std::optional<Error> failure;
  Duration wait = kReplaceFirstWait;
  for (int attempt = 1; attempt <= kReplaceAttempts; ++attempt) {
    Status s = attempt_once();
    if (s) return OkStatus();
    if (!Retryable(s.error())) {
      failure = s.error();
      break;
    }
    // Checked before the sleep, so the last failure is not followed by a wait; the seven waits add
    // up to 1270 ms.
    if (attempt == kReplaceAttempts) {
      failure = Error::Wrap(
          "atomic replacement failed after " + std::to_string(kReplaceAttempts) + " attempts: ",
          s.error());
      break;
    }
    if (Status slept = SleepFor(ctx, wait); !slept) {
      failure =
          Error::Wrap("atomic replacement stopped after attempt " + std::to_string(attempt) + ": ",
                      Error::Join(s.error(), slept.error()));
      break;
    }
    wait *= 2;
  }
  // The probes run after the last attempt has closed its handles, and only their texts are kept: a
  // probe's Windows code does not enter the result.
  std::string suffix = " (source delete-access: " + ProbeText(source) +
                       "; target delete-access: " + ProbeText(target) + ")";
  return Error::Wrap("", *failure, suffix);
}

}  // namespace

Status AtomicReplace(const Context& ctx, const Path& source, const Path& target) {
  return Retried(ctx, source, target, [&] { return ReplaceByHandle(source, target); });
}

Status ReplaceByHandleAt(const Folder& dir, const Path& source, const Path& target) {
  if (!IsPlainName(source.native()) || !IsPlainName(target.native())) {
    return Error::Win(win::kErrorInvalidParameter, "replace " + source.native() + " " +
                                                       target.native() + ": not plain file names");
  }
  FileOps& ops = Ops();
  // This path goes only to flush and close; the open and the rename use the plain names together
  // with the folder.
  const Path source_path = dir.Name(source);
  auto file = ops.open_at(dir, source, OpenFor::kReadNoLink);
  if (!file) return file.error();
  std::optional<Error> result;
  if (Status s = ops.flush(*file, source_path); !s) {
    result = s.error();
  } else if (Status r = ops.rename_replace_at(dir, source, target); !r) {
    result = r.error();
  } else if (Status d = ops.flush(dir.handle, dir.path); !d) {
    result = d.error();
  }
  // Only the source is closed here; dir.handle stays open for the caller.
  JoinClose(result, ops.close(*file, source_path));
  if (result) return *result;
  return OkStatus();
}

}  // namespace vantora::fs
