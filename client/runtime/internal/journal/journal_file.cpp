/*
 * Moves journal files between disk and memory as raw bytes, leaving the meaning of a record to its
 * caller. A write first fills a temporary file with WriteJournalTemp; LinkJournal then gives it
 * the journal's name if that name is free, or atomicReplaceRecoveryFile puts it over the present
 * journal. Either way the document is complete before it gets the name that readers open.
 */
#include "client/runtime/internal/journal/journal_file.h"

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/atomic_replace.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/fs/write.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/json/strict.h"

namespace vantora::journal {

bool unambiguousJournalJSON(std::string_view doc) { return json::UnambiguousJournalJSON(doc); }

Error InvalidJournalSize() { return Error::Wrap("", ErrRecoveryInvalid, ": invalid journal size"); }

Result<std::string> readRecoveryFile(const Path& path) {
  auto read = fs::ReadCapped(path, maxRecoveryBytes);
  if (!read) return read.error();
  // A file over the cap comes back as a success with too_large set, so it must be refused here or
  // a cut-off document would pass as whole.
  if (read->data.empty() || read->too_large) return InvalidJournalSize();
  return std::move(read->data);
}

Status atomicReplaceRecoveryFile(const Context& ctx, const Path& source, const Path& target) {
  return fs::AtomicReplace(ctx, source, target);
}

Result<Path> CleanJournalPath(const Path& path) {
  if (!path.is_absolute()) {
    return Error::Wrap("", ErrRecoveryInvalid, ": journal path must be absolute");
  }
  // Works on the text alone, so the file need not exist and links are not followed: "/a/../b/./j"
  // becomes "/b/j".
  Path clean = path.lexically_normal();
  // "/a/b/" names b; only the root itself names no file.
  while (clean.has_relative_path() && !clean.has_filename()) clean = clean.parent_path();
  // "/a/.." has become "/" by now and is refused here.
  if (!clean.has_relative_path() || clean.parent_path() == clean) {
    return Error::Wrap("", ErrRecoveryInvalid, ": journal path must name a file");
  }
  return clean;
}

Result<std::optional<std::string>> ReadJournalDocument(const Path& path, size_t max_bytes,
                                                       const Error& invalid) {
  auto read = fs::ReadCapped(path, max_bytes);
  if (!read) {
    // Only a missing name is an absent journal; a file where a folder should be is not.
    if (read.error().HasWinCode(win::kErrorFileNotFound)) return std::optional<std::string>();
    return read.error();
  }
  // The strict test runs on the raw bytes, before a decoder could quietly pick one of two equal
  // keys.
  if (read->data.empty() || read->too_large || !unambiguousJournalJSON(read->data)) {
    return invalid;
  }
  return std::optional<std::string>(std::move(read->data));
}

Result<Path> WriteJournalTemp(const Path& folder, std::string_view prefix, std::string_view bytes,
                              bool make_folder) {
  if (make_folder) {
    if (Status s = fs::MkdirAll(folder); !s) return s.error();
  }
  return fs::WriteTempExclusive(folder, prefix, bytes);
}

Status LinkJournal(const Path& temp, const Path& path, bool link_error_unchanged) {
  Status s = fs::CreateOnce(temp, path);
  // Only a name already taken means a pending recovery; other link failures keep their own error.
  if (s || link_error_unchanged || !fs::IsAlreadyExists(s.error())) return s;
  return ErrRecoveryPending;
}

// Best effort: a temporary left behind is ignored by every reader.
void DropJournalTemp(const Path& temp) { (void)fs::RemoveFile(temp, true); }

}  // namespace vantora::journal
