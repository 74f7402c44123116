// A recovery journal of one record type: reading, create once, replace and remove as every
// journal does them, under one mutex per journal object. A journal supplies only its record's
// encode, decode and validate, its size limit, temporary-file prefixes and the few choices
// below; procedures with rules of their own take mutex() and use journal_file.h directly.
#pragma once

#include <cerrno>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/journal/errors.h"
#include "client/runtime/internal/journal/journal_file.h"

namespace vantora::journal {

template <typename Record>
struct JournalCodec {
  // Compact JSON of the record in its declared key order.
  std::function<Result<std::string>(const Record&)> encode;
  // Decodes a document that passed the size and strict tests: unknown keys refused, keys
  // matched without regard to case, numbers checked against their fields. Returns the
  // journal's own error wording.
  std::function<Result<Record>(std::string_view doc)> decode;
  // The record's own rules; applied to every record read and before every write.
  std::function<Status(const Record&)> validate;
};

struct JournalOptions {
  Path path;  // absolute and cleaned (CleanJournalPath)
  size_t max_bytes = maxRecoveryBytes;
  std::string create_prefix;   // temporary files of create once
  std::string replace_prefix;  // temporary files of replace; empty: create_prefix
  // Create once reads the journal first and refuses a present one with ErrRecoveryPending.
  bool create_reads_first = false;
  // Create the journal's folder and its parents (0700) before the temporary file.
  bool create_makes_folder = false;
  bool replace_makes_folder = false;
  // Replace reads and checks the journal again once the temporary file is finished.
  bool replace_rechecks = false;
  // An existing journal at the link of create once gives the link error, not ErrRecoveryPending.
  bool link_error_unchanged = false;
  // Prefix of a failed atomic replacement's error ("replace recovery journal: "); empty: none.
  std::string replace_error_prefix;
  // The error for an empty, oversized or ambiguous document; unset: InvalidJournalSize().
  std::optional<Error> invalid_document;
};

// What a read-compare-write or removal does when the journal is missing.
enum class WhenAbsent {
  kNotFound,  // the not-found error of the open
  kStale,     // ErrRecoveryStale
  kDone,      // nothing to remove: success (removal only; Replace treats it as kNotFound)
};

template <typename Record>
class Journal {
 public:
  // Judges the journal's current record before a replacement or removal: OK to go on, else the
  // error to return (ErrRecoveryStale, ErrRecoveryIDMismatch, ...).
  using Check = std::function<Status(const Record& current)>;

  Journal(JournalOptions options, JournalCodec<Record> codec)
      : options_(std::move(options)), codec_(std::move(codec)) {
    if (options_.replace_prefix.empty()) options_.replace_prefix = options_.create_prefix;
  }
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const Path& path() const { return options_.path; }
  const JournalOptions& options() const { return options_; }
  // Held across every operation below; take it to compose a procedure of your own.
  std::mutex& mutex() const { return mu_; }

  // The record, or nothing when the file is missing. Never changes the file.
  Result<std::optional<Record>> Load() const {
    std::lock_guard lock(mu_);
    return LoadLocked();
  }

  // Load for a caller that holds mutex().
  Result<std::optional<Record>> LoadLocked() const {
    auto doc = ReadJournalDocument(options_.path, options_.max_bytes, InvalidDocument());
    if (!doc) return doc.error();
    if (!doc->has_value()) return std::optional<Record>();
    auto record = codec_.decode(**doc);
    if (!record) return record.error();
    if (Status s = codec_.validate(*record); !s) return s.error();
    return std::optional<Record>(std::move(*record));
  }

  // For a caller that holds mutex(): OK while the journal holds exactly `expected`, else its
  // load error or ErrRecoveryStale (also when the file is gone).
  Status HoldsLocked(const Record& expected) const {
    auto present = CheckCurrent(Expect(expected), WhenAbsent::kStale);
    if (!present) return present.error();
    return OkStatus();
  }

  // Creates the journal; never overwrites one that exists (ErrRecoveryPending).
  Status CreateOnce(const Record& record) {
    if (Status s = codec_.validate(record); !s) return s;
    std::lock_guard lock(mu_);
    if (options_.create_reads_first) {
      auto current = LoadLocked();
      if (!current) return current.error();
      if (current->has_value()) return ErrRecoveryPending;
    }
    auto bytes = Encode(record);
    if (!bytes) return bytes.error();
    auto temp = WriteJournalTemp(options_.path.parent_path(), options_.create_prefix, *bytes,
                                 options_.create_makes_folder);
    if (!temp) return temp.error();
    Status linked = LinkJournal(*temp, options_.path, options_.link_error_unchanged);
    DropJournalTemp(*temp);
    return linked;
  }

  // Replaces the journal with `next` when `check` accepts the current record.
  Status Replace(const Context& ctx, const Record& next, const Check& check,
                 WhenAbsent absent = WhenAbsent::kNotFound) {
    if (Status s = codec_.validate(next); !s) return s;
    // Replacing a missing journal is never "done".
    if (absent == WhenAbsent::kDone) absent = WhenAbsent::kNotFound;
    std::lock_guard lock(mu_);
    if (auto present = CheckCurrent(check, absent); !present) return present.error();
    auto bytes = Encode(next);
    if (!bytes) return bytes.error();
    auto temp = WriteJournalTemp(options_.path.parent_path(), options_.replace_prefix, *bytes,
                                 options_.replace_makes_folder);
    if (!temp) return temp.error();
    Status result = OkStatus();
    if (options_.replace_rechecks) {
      if (auto present = CheckCurrent(check, absent); !present) result = present.error();
    }
    if (result) {
      result = atomicReplaceRecoveryFile(ctx, *temp, options_.path);
      if (!result && !options_.replace_error_prefix.empty()) {
        result = Error::Wrap(options_.replace_error_prefix, result.error());
      }
    }
    DropJournalTemp(*temp);
    return result;
  }

  // Deletes the journal when `check` accepts the current record.
  Status Remove(const Check& check, WhenAbsent absent) {
    std::lock_guard lock(mu_);
    auto present = CheckCurrent(check, absent);
    if (!present) return present.error();
    if (!*present) return OkStatus();
    return fs::RemoveFile(options_.path, absent == WhenAbsent::kDone);
  }

  // Deletes the file without reading it; a missing file counts as removed.
  Status Delete() {
    std::lock_guard lock(mu_);
    return fs::RemoveFile(options_.path, true);
  }

  // A Check that accepts exactly `expected` (Record's operator==) and else gives `otherwise`.
  static Check Expect(Record expected, Error otherwise = ErrRecoveryStale) {
    return [expected = std::move(expected),
            otherwise = std::move(otherwise)](const Record& current) -> Status {
      if (current == expected) return OkStatus();
      return otherwise;
    };
  }

 private:
  Error InvalidDocument() const {
    return options_.invalid_document ? *options_.invalid_document : InvalidJournalSize();
  }

  Result<std::string> Encode(const Record& record) const {
    auto bytes = codec_.encode(record);
    if (!bytes) return bytes.error();
    // A journal that could not be read back must never be written.
    if (bytes->size() > options_.max_bytes) {
      return Error::Wrap("", ErrRecoveryInvalid, ": record too large");
    }
    return bytes;
  }

  // Whether the journal is present and accepted by `check`; an absent one is an error unless
  // `absent` is kDone.
  Result<bool> CheckCurrent(const Check& check, WhenAbsent absent) const {
    auto current = LoadLocked();
    if (!current) return current.error();
    if (!current->has_value()) {
      if (absent == WhenAbsent::kDone) return false;
      if (absent == WhenAbsent::kStale) return ErrRecoveryStale;
      return fs::ErrnoError(ENOENT, "open", options_.path);
    }
    if (check) {
      if (Status s = check(**current); !s) return s.error();
    }
    return true;
  }

  JournalOptions options_;
  JournalCodec<Record> codec_;
  mutable std::mutex mu_;
};

}  // namespace vantora::journal
