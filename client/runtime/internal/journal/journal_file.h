// The file procedures every recovery journal shares, on raw documents: bounded strict reading,
// the temporary file, create-once by hard link, atomic replacement and removal. Journal<Record>
// (journal.h) composes them; a journal with rules of its own composes them directly.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::journal {

using Path = std::filesystem::path;

// True when the document passes the strict JSON test: one value, nesting at most 64, no two keys
// of one object equal after simple case folding.
bool unambiguousJournalJSON(std::string_view doc);

// Reads at most maxRecoveryBytes + 1 bytes and returns them when they number 1 to
// maxRecoveryBytes; otherwise "recovery_record_invalid: invalid journal size". A missing file
// gives the not-found error (code 2), which callers treat as an absent journal.
Result<std::string> readRecoveryFile(const Path& path);

// fs::AtomicReplace: from a finished temporary file to the journal path, with its retries.
Status atomicReplaceRecoveryFile(const Context& ctx, const Path& source, const Path& target);

// "<ErrRecoveryInvalid>: invalid journal size", the usual refusal of an empty, oversized or
// ambiguous document.
Error InvalidJournalSize();

// The journal path checked and cleaned: absolute, else "recovery_record_invalid: journal path
// must be absolute"; naming a file (not a volume root), else "recovery_record_invalid: journal
// path must name a file".
Result<Path> CleanJournalPath(const Path& path);

// Steps 1 to 3 of reading a journal: nothing when the file is missing; its bytes when they
// number 1 to max_bytes and pass the strict test; else `invalid`. Other open and read errors
// are returned as they are.
Result<std::optional<std::string>> ReadJournalDocument(const Path& path, size_t max_bytes,
                                                       const Error& invalid);

// Writes `bytes` to a new temporary file `prefix` + random digits in `folder` (0600, flushed,
// closed), creating the folder and its parents (0700) first when `make_folder`.
Result<Path> WriteJournalTemp(const Path& folder, std::string_view prefix, std::string_view bytes,
                              bool make_folder);

// Hard-links the journal path to the temporary file. An existing journal gives
// ErrRecoveryPending, or the link error unchanged with `link_error_unchanged`.
Status LinkJournal(const Path& temp, const Path& path, bool link_error_unchanged);

// Removes a temporary file's name; its error is of no use to anyone and is dropped.
void DropJournalTemp(const Path& temp);

}  // namespace vantora::journal
