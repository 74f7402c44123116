/*
 * Writes files so that a reader of the final name meets either the old state or the complete new
 * one. Each writer first fills a temporary file under a random name in the target's own folder,
 * flushes and closes it, and only then links, moves or swaps it into place. The path and
 * handle-relative forms share MakeTemp and differ in the callbacks they put in TempPlace. A writer
 * that fails to put its temporary file in place tries to remove it and still returns the original
 * error.
 */
#include "client/runtime/internal/fs/write.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/atomic_replace.h"
#include "client/runtime/internal/fs/dirs.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/internal/fs/read.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/ids/random.h"

namespace vantora::fs {
namespace {

// Enough for name collisions between concurrent writers to never exhaust it in practice.
constexpr int kTempNameTries = 100;

Error InvalidArgument(std::string text) {
  return Error::Win(win::kErrorInvalidParameter, std::move(text));
}

// Joins four random bytes, highest first, into a number from 0 to 4294967295 and prints it without
// leading zeros: bytes 0, 0, 1, 2 give "258". A failing random source is passed on as the error.
Result<std::string> RandomDecimal() {
  uint8_t raw[4];
  if (Status s = ids::RandomBytes(raw); !s) return s.error();
  // Each byte is widened before the shift; a plain uint8_t would become a signed int, and a high
  // byte shifted by 24 could reach its sign bit.
  uint32_t v = (uint32_t{raw[0]} << 24) | (uint32_t{raw[1]} << 16) | (uint32_t{raw[2]} << 8) |
               uint32_t{raw[3]};
  return std::to_string(v);
}

// A record that exists already is fine when it holds the same bytes.
Status CompareExisting(Result<CappedRead> existing, const Path& target, std::string_view bytes) {
  if (!existing) return existing.error();
  // The caller caps the read at bytes.size(), so a longer record shows up as too_large: 4 new
  // bytes against a 7-byte record is a conflict even when those 4 match its start.
  if (!existing->too_large && existing->data == bytes) return OkStatus();
  return Error::WithText(
      std::string(kWriteOnceConflict),
      std::string(kWriteOnceConflict) + ": " + target.native() + " already holds other content");
}

// Takes over `fd` and closes it on every path. Each step runs only if the one before succeeded, so
// the first failure is kept in `s`.
Status FinishTemp(NativeHandle fd, const Path& path, std::string_view bytes, FileSharing sharing) {
  FileOps& ops = Ops();
  Status s = ops.set_sharing(fd, sharing, path);
  if (s) {
    s = ops.write(
        fd, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        path);
  }
  if (s) s = ops.flush(fd, path);
  // Closing comes even after a failed step, or the handle would leak. Its own error matters only
  // when everything before it succeeded.
  Status closed = ops.close(fd, path);
  if (!s) return s;
  return closed;
}

// Where a temporary file is made: opening a new name exclusively and removing it again.
struct TempPlace {
  Path shown;  // the folder, for texts
  // Has to fail with an already-exists error for a taken name, because MakeTemp retries on that
  // alone.
  std::function<Result<NativeHandle>(const Path& name)> create;
  std::function<void(const Path& name)> remove;
  std::function<Path(const Path& name)> full;
};

// Returns the new name.
Result<Path> MakeTemp(const TempPlace& place, std::string_view prefix, std::string_view bytes,
                      FileSharing sharing, std::string_view suffix) {
  // The explicit length keeps the NUL in the set; without it the view would end after the slash. A
  // NUL inside a name would cut it short at the system call.
  const std::string_view separators("/\0", 2);
  if (prefix.find_first_of(separators) != std::string_view::npos ||
      suffix.find_first_of(separators) != std::string_view::npos) {
    return InvalidArgument("create temporary file: prefix or suffix holds a path separator");
  }
  for (int i = 0; i < kTempNameTries; ++i) {
    auto digits = RandomDecimal();
    if (!digits) return digits.error();
    Path name = std::string(prefix) + *digits + std::string(suffix);
    auto fd = place.create(name);
    if (!fd) {
      // Only a taken name is worth another draw. Any other failure, such as a missing folder,
      // would come back on each try.
      if (IsAlreadyExists(fd.error())) continue;
      return fd.error();
    }
    if (Status s = FinishTemp(*fd, place.full(name), bytes, sharing); !s) {
      // FinishTemp has closed the handle by now, so only the name is left to remove.
      place.remove(name);
      return s.error();
    }
    return name;
  }
  return Error::Win(win::kErrorFileExists, "create temporary file in " + place.shown.native() +
                                               ": every tried name exists");
}

}  // namespace

Result<Path> WriteTempExclusive(const Path& dir, std::string_view prefix, std::string_view bytes,
                                FileSharing sharing, std::string_view suffix) {
  // The callbacks hold `dir` by reference, which works because `place` is used only within this
  // call.
  TempPlace place{
      dir, [&](const Path& name) { return Ops().open(dir / name, OpenFor::kCreateNewPrivate); },
      // Best effort: a stray temporary is never read.
      [&](const Path& name) { (void)RemoveFile(dir / name, true); },
      [&](const Path& name) { return dir / name; }};
  auto name = MakeTemp(place, prefix, bytes, sharing, suffix);
  if (!name) return name.error();
  return dir / *name;
}

Result<Path> WriteTempExclusiveAt(const Folder& dir, std::string_view prefix,
                                  std::string_view bytes, FileSharing sharing,
                                  std::string_view suffix) {
  // Creating and removing go through the open folder; its path serves only for the texts and the
  // path passed along with the handle.
  TempPlace place{
      dir.path,
      [&](const Path& name) { return Ops().open_at(dir, name, OpenFor::kCreateNewPrivate); },
      // Best effort: a stray temporary is never read.
      [&](const Path& name) { (void)RemoveFileAt(dir, name, true); },
      [&](const Path& name) { return dir.Name(name); }};
  return MakeTemp(place, prefix, bytes, sharing, suffix);
}

Status PublishNoReplaceAt(const Folder& dir, const Path& from, const Path& to) {
  if (Status s = Ops().publish_noreplace_at(dir, from, to); !s) return s;
  // The flush of the file does not cover its new folder entry, so the folder is synced as well. An
  // error from this step comes after the move, so it does not mean that `to` is absent.
  return SyncFolder(dir);
}

Status WriteFileAtomicAt(const Folder& dir, std::string_view name, std::string_view bytes,
                         FileSharing sharing) {
  if (!IsPlainName(name)) {
    return InvalidArgument("write \"" + std::string(name) + "\": not a plain file name");
  }
  // The temporary file sits beside its target because a rename cannot cross file systems. For
  // "state.json" the name is like ".state.json.tmp-258".
  auto temp = WriteTempExclusiveAt(dir, "." + std::string(name) + ".tmp-", bytes, sharing);
  if (!temp) return temp.error();
  Status replaced = ReplaceByHandleAt(dir, *temp, std::string(name));
  // Best effort: the replace error is what the caller learns.
  if (!replaced) (void)RemoveFileAt(dir, *temp, true);
  return replaced;
}

Status CreateOnce(const Path& temp, const Path& target) {
  if (Status s = Ops().link_create_once(temp, target); !s) return s;
  return SyncFolder(target.parent_path());
}

Status PublishNoReplace(const Path& from, const Path& to) {
  if (Status s = Ops().publish_noreplace(from, to); !s) return s;
  return SyncFolder(to.parent_path());
}

Status WriteOnceRecord(const Path& dir, std::string_view name, std::string_view bytes,
                       std::string_view temp_prefix) {
  if (!IsPlainName(name)) {
    return InvalidArgument("write record: \"" + std::string(name) + "\" is not a plain file name");
  }
  const Path target = dir / std::string(name);
  auto temp = WriteTempExclusive(dir, temp_prefix, bytes);
  if (!temp) return temp.error();
  // Publishing without a prior existence check leaves no gap between check and move: of several
  // concurrent writers one gets the name, and the others go on to compare their bytes with its
  // record.
  Status published = PublishNoReplace(*temp, target);
  if (published) return OkStatus();
  // Best effort: the publish error is what the caller learns.
  (void)RemoveFile(*temp, true);
  // Only a taken name leads to the comparison; any other publish error says nothing about the
  // record's content.
  if (!IsAlreadyExists(published.error())) return published;
  return CompareExisting(ReadCapped(target, bytes.size()), target, bytes);
}

namespace {

Status WriteFileAtomicWith(const Path& path, std::string_view bytes, FileSharing sharing,
                           const std::function<Status(const Path&, const Path&)>& replace) {
  std::error_code ec;
  // A bare relative name such as "a.json" has an empty parent, so the path is made absolute before
  // its folder is taken.
  Path target = std::filesystem::absolute(path, ec);
  if (ec) return InvalidArgument("write " + path.native() + ": " + ec.message());
  // Normalizing works on the text alone and resolves no links, so a link at the final name stays
  // the target itself.
  target = target.lexically_normal();
  // A path that ends in a separator, such as "/a/b/", has no file name and is refused before
  // anything is created.
  if (!target.has_filename()) return InvalidArgument("write " + path.native() + ": not a file");
  auto temp = WriteTempExclusive(target.parent_path(), "." + target.filename().native() + ".tmp-",
                                 bytes, sharing);
  if (!temp) return temp.error();
  Status replaced = replace(*temp, target);
  // Best effort: the replace error is what the caller learns.
  if (!replaced) (void)RemoveFile(*temp, true);
  return replaced;
}

}  // namespace

Status WriteFileAtomic(const Context& ctx, const Path& path, std::string_view bytes,
                       FileSharing sharing) {
  return WriteFileAtomicWith(path, bytes, sharing, [&](const Path& temp, const Path& target) {
    return AtomicReplace(ctx, temp, target);
  });
}

Status WriteFileAtomic(const Path& path, std::string_view bytes, FileSharing sharing) {
  // ReplaceByHandle already has the signature of the callback, so it needs no lambda and no
  // context.
  return WriteFileAtomicWith(path, bytes, sharing, ReplaceByHandle);
}

}  // namespace vantora::fs
