// Atomic replacement of a file by a finished temporary file in the same folder, with the retry
// rule for files that another party holds open (sharing violation or access denied).
#pragma once

#include <filesystem>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::fs {

inline constexpr int kReplaceAttempts = 8;
inline constexpr std::chrono::milliseconds kReplaceFirstWait{10};

// One replacement attempt: the target must be absolute (else code 87, nothing opened); opens the
// source (no link followed) and the target's folder, flushes the source, renames it over the
// target, flushes the folder, closes the folder and then the source. Close errors are joined
// to the attempt's error.
Status ReplaceByHandle(const std::filesystem::path& source, const std::filesystem::path& target);

// Runs ReplaceByHandle up to 8 times. Only a failure carrying code 32 or 5 (also wrapped or
// joined) is retried, after 10, 20, 40, 80, 160, 320 and 640 ms on the context's clock. After the
// eighth failure the error is "atomic replacement failed after 8 attempts: <last error>". Every
// failure ends with the delete-access probe of both paths:
// "<error> (source delete-access: <probe error or <nil>>; target delete-access: <…>)".
// A path holding a NUL character fails at once with code 87 and no probe. When the context ends
// during a wait, the retries stop and the last error is joined with the context's error.
Status AtomicReplace(const Context& ctx, const std::filesystem::path& source,
                     const std::filesystem::path& target);

struct Folder;
// The same inside an open folder: `source` and `target` are plain names in it, so the folder's
// path is never walked again (a folder swapped for a link after it was opened is not followed).
// One attempt.
Status ReplaceByHandleAt(const Folder& dir, const std::filesystem::path& source,
                         const std::filesystem::path& target);

// Opens the path for delete access alone and closes it (through the file operation table).
Status DeleteAccessProbe(const std::filesystem::path& path);

}  // namespace vantora::fs
