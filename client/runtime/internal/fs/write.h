// Durable writes: exclusive temporary files, create-once links, no-replace publishing, write-once
// records and whole-file atomic replacement. Nothing else in the system writes durable state.
#pragma once

#include <filesystem>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"

namespace vantora::fs {

inline constexpr std::string_view kWriteOnceConflict = "write_once_conflict";

// Creates `dir`/<prefix><random decimal digits><suffix> exclusively (never an existing file, no
// link followed), shares it as `sharing` says, writes `bytes`, flushes and closes it, and returns
// its path. The first error of the sharing, write or flush is returned ahead of a close error; on
// any failure the file's name is removed again. `prefix` and `suffix` must not contain a '/'.
Result<std::filesystem::path> WriteTempExclusive(const std::filesystem::path& dir,
                                                 std::string_view prefix, std::string_view bytes,
                                                 FileSharing sharing = FileSharing::kOwnerOnly,
                                                 std::string_view suffix = {});

// Hard-links `target` to the finished file `temp` and flushes the target's folder. An existing
// target is never touched: the link fails with code 183 (IsAlreadyExists). The caller removes
// the temporary name afterwards.
Status CreateOnce(const std::filesystem::path& temp, const std::filesystem::path& target);

// Moves the finished file `from` to `to` unless `to` exists (code 183), then flushes the
// folder of `to` (write-through).
Status PublishNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes a record that is never changed once written: a temporary file in `dir` (named by
// `temp_prefix` and random digits), flushed, then published under `name` without replacing.
// Writing the same bytes again succeeds; other bytes under that name give "write_once_conflict".
// `name` must be one plain file name.
Status WriteOnceRecord(const std::filesystem::path& dir, std::string_view name,
                       std::string_view bytes, std::string_view temp_prefix = ".write-once-");

// Replaces the whole file at `path` (made absolute) with `bytes`: temporary file in the same
// folder with `sharing`, flush, AtomicReplace (with its retries on the context's clock), folder
// flush. The temporary name is removed on failure.
Status WriteFileAtomic(const Context& ctx, const std::filesystem::path& path,
                       std::string_view bytes, FileSharing sharing = FileSharing::kOwnerOnly);
// The same with one replacement attempt and no waiting.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                       FileSharing sharing = FileSharing::kOwnerOnly);

// Handle-relative forms of the writers above: every name is one plain file name inside the open
// folder `dir`, which is never reached through its path again, so a folder swapped for a link
// after it was opened and checked cannot redirect the write.
// Returns the new file's name.
Result<std::filesystem::path> WriteTempExclusiveAt(const Folder& dir, std::string_view prefix,
                                                   std::string_view bytes,
                                                   FileSharing sharing = FileSharing::kOwnerOnly,
                                                   std::string_view suffix = {});
Status PublishNoReplaceAt(const Folder& dir, const std::filesystem::path& from,
                          const std::filesystem::path& to);
// One replacement attempt, no waiting.
Status WriteFileAtomicAt(const Folder& dir, std::string_view name, std::string_view bytes,
                         FileSharing sharing = FileSharing::kOwnerOnly);

}  // namespace vantora::fs
