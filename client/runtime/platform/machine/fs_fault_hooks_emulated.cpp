/*
 * Wraps a table of file operations so that a call first passes the fault shim, with an operation
 * id and its path or paths as the subject, and reaches the original only when the shim reports
 * success; close alone runs the original either way. Shim hands ApplyFsPatch to FaultPoint as the
 * means to carry out a patch. ApplyFsPatch checks the JSON and then makes plain system calls, so a
 * patch does not come back through the wrapped table. InstallFsFaultHooks puts the wrapped copy
 * into the process-wide table once per process.
 */
#include "client/runtime/platform/machine/fs_fault_hooks.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/machine/faults.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

using fs::Path;

Error BadPatch(std::string_view what) {
  return Error::Win(win::kErrorInvalidParameter, "fs fault patch: " + std::string(what));
}

// Gives nothing for a value that is not a string and for a relative path, which would depend on
// this process's current folder: "/t/a" passes, "t/a" does not.
std::optional<Path> AbsolutePath(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  Path path(value.get<std::string>());
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

// O_CREAT makes a missing file, so both write and append work on a path that does not exist yet.
// O_NOFOLLOW fails the open when the last component is a symbolic link; links among the parent
// folders are still followed.
Status WriteRaw(const Path& path, const std::string& text, int extra_flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | extra_flags, 0644);
  if (fd < 0) return fs::ErrnoError(errno, "patch open", path);
  ssize_t n = ::write(fd, text.data(), text.size());
  // close can change errno, so the value is kept first.
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return fs::ErrnoError(err, "patch write", path);
  return OkStatus();
}

// The source comes first: "/d/a" and "/d/b" give "/d/a /d/b".
std::string Pair(const Path& from, const Path& to) { return from.native() + " " + to.native(); }

Status Shim(std::string_view op, const std::string& subject) {
  return FaultPoint(op, subject, ApplyFsPatch);
}

}  // namespace

Status ApplyFsPatch(const std::string& patch_json) {
  // The patch works below the fs table on purpose: it stands for another party changing the file.
  nlohmann::json patch = nlohmann::json::parse(patch_json, nullptr, false);
  // With exceptions off, malformed text parses to a discarded value, which is not an object and so
  // ends here too. An empty object or one with two members is refused before a file is touched.
  if (!patch.is_object() || patch.size() != 1) return BadPatch("expected one operation");
  // The member's name and value, read while the iteration that yields them still exists.
  const auto member = patch.items().begin();
  const std::string kind = member.key();
  const nlohmann::json& body = member.value();
  if (kind == "write" || kind == "append") {
    // value() throws on anything but an object, so the type is tested first. A missing path
    // becomes null, which AbsolutePath turns down.
    std::optional<Path> path =
        body.is_object() ? AbsolutePath(body.value("path", nlohmann::json())) : std::nullopt;
    // A path is present only when body is an object, and contains() runs before the const
    // operator[], which must not be given a missing key.
    if (!path || !body.contains("text") || !body["text"].is_string()) {
      return BadPatch(kind + " needs an absolute path and a text");
    }
    return WriteRaw(*path, body["text"].get<std::string>(), kind == "write" ? O_TRUNC : O_APPEND);
  }
  if (kind == "remove") {
    std::optional<Path> path = AbsolutePath(body);
    if (!path) return BadPatch("remove needs an absolute path");
    // unlink removes a symbolic link itself and leaves its target alone.
    if (::unlink(path->c_str()) != 0) return fs::ErrnoError(errno, "patch remove", *path);
    return OkStatus();
  }
  if (kind == "link" || kind == "symlink") {
    if (!body.is_object()) return BadPatch(kind + " needs an object");
    std::optional<Path> from =
        AbsolutePath(body.value(kind == "link" ? "from" : "target", nlohmann::json()));
    std::optional<Path> to =
        AbsolutePath(body.value(kind == "link" ? "to" : "path", nlohmann::json()));
    if (!from || !to) return BadPatch(kind + " needs two absolute paths");
    // A hard link needs an existing `from`, while a symbolic link just stores its target and may
    // name a file that does not exist. Neither call replaces an existing `to`; that comes back as
    // an error.
    int rc =
        kind == "link" ? ::link(from->c_str(), to->c_str()) : ::symlink(from->c_str(), to->c_str());
    if (rc != 0) return fs::ErrnoError2(errno, "patch " + kind, *from, *to);
    return OkStatus();
  }
  return BadPatch("unknown operation \"" + kind + "\"");
}

// Each lambda keeps its own copy of the original entry in `next`, so it still reaches the original
// after the wrapped table has taken the place of `base`. `ops` starts as a full copy, so an entry
// that is not replaced below would pass through without the shim.
fs::FileOps WithFsFaultHooks(fs::FileOps base) {
  fs::FileOps ops = base;
  // The return type is spelled out because the two returns differ, an error and a Result, and a
  // lambda cannot deduce one type from both.
  ops.open = [next = base.open](const Path& path, fs::OpenFor intent) -> Result<fs::NativeHandle> {
    if (Status s = Shim(fs::kOpOpen, path.native()); !s) return s.error();
    return next(path, intent);
  };
  ops.read = [next = base.read](fs::NativeHandle fd, std::span<uint8_t> out,
                                const Path& path) -> Result<size_t> {
    if (Status s = Shim(fs::kOpRead, path.native()); !s) return s.error();
    return next(fd, out, path);
  };
  ops.write = [next = base.write](fs::NativeHandle fd, std::span<const uint8_t> bytes,
                                  const Path& path) {
    if (Status s = Shim(fs::kOpWrite, path.native()); !s) return s;
    return next(fd, bytes, path);
  };
  ops.flush = [next = base.flush](fs::NativeHandle fd, const Path& path) {
    if (Status s = Shim(fs::kOpFlush, path.native()); !s) return s;
    return next(fd, path);
  };
  // Sharing changes answer to the chmod operation id, so a rule has to use that one.
  ops.set_sharing = [next = base.set_sharing](fs::NativeHandle fd, fs::FileSharing sharing,
                                              const Path& path) {
    if (Status s = Shim(fs::kOpChmod, path.native()); !s) return s;
    return next(fd, sharing, path);
  };
  ops.close = [next = base.close](fs::NativeHandle fd, const Path& path) -> Status {
    // The descriptor is released either way; only the reported outcome is injected.
    Status injected = Shim(fs::kOpClose, path.native());
    Status closed = next(fd, path);
    // An injected failure hides the original's outcome, even when the real close failed as well.
    if (!injected) return injected;
    return closed;
  };
  ops.rename_replace = [next = base.rename_replace](const Path& from, const Path& to) {
    if (Status s = Shim(fs::kOpRenameReplace, Pair(from, to)); !s) return s;
    return next(from, to);
  };
  ops.publish_noreplace = [next = base.publish_noreplace](const Path& from, const Path& to) {
    if (Status s = Shim(fs::kOpPublishNoReplace, Pair(from, to)); !s) return s;
    return next(from, to);
  };
  ops.link_create_once = [next = base.link_create_once](const Path& from, const Path& to) {
    if (Status s = Shim(fs::kOpLinkCreateOnce, Pair(from, to)); !s) return s;
    return next(from, to);
  };
  ops.remove = [next = base.remove](const Path& path) {
    if (Status s = Shim(fs::kOpRemove, path.native()); !s) return s;
    return next(path);
  };
  ops.mkdir = [next = base.mkdir](const Path& path, fs::FolderSharing sharing) {
    if (Status s = Shim(fs::kOpMkdir, path.native()); !s) return s;
    return next(path, sharing);
  };
  ops.delete_probe = [next = base.delete_probe](const Path& path) {
    if (Status s = Shim(fs::kOpDeleteProbe, path.native()); !s) return s;
    return next(path);
  };
  // The handle-relative entries answer to the rules of their path forms.
  ops.open_at = [next = base.open_at](const fs::Folder& dir, const Path& name,
                                      fs::OpenFor intent) -> Result<fs::NativeHandle> {
    // Only the subject uses the name joined by the folder; the original still gets the folder and
    // the bare name.
    if (Status s = Shim(fs::kOpOpen, dir.Name(name).native()); !s) return s.error();
    return next(dir, name, intent);
  };
  ops.rename_replace_at = [next = base.rename_replace_at](const fs::Folder& dir, const Path& from,
                                                          const Path& to) {
    if (Status s = Shim(fs::kOpRenameReplace, Pair(dir.Name(from), dir.Name(to))); !s) return s;
    return next(dir, from, to);
  };
  ops.publish_noreplace_at = [next = base.publish_noreplace_at](const fs::Folder& dir,
                                                                const Path& from, const Path& to) {
    if (Status s = Shim(fs::kOpPublishNoReplace, Pair(dir.Name(from), dir.Name(to))); !s) return s;
    return next(dir, from, to);
  };
  ops.link_create_once_at = [next = base.link_create_once_at](const fs::Folder& dir,
                                                              const Path& from, const Path& to) {
    if (Status s = Shim(fs::kOpLinkCreateOnce, Pair(dir.Name(from), dir.Name(to))); !s) return s;
    return next(dir, from, to);
  };
  ops.remove_at = [next = base.remove_at](const fs::Folder& dir, const Path& name) {
    if (Status s = Shim(fs::kOpRemove, dir.Name(name).native()); !s) return s;
    return next(dir, name);
  };
  ops.truncate = [next = base.truncate](fs::NativeHandle fd, uint64_t size, const Path& path) {
    if (Status s = Shim(fs::kOpTruncate, path.native()); !s) return s;
    return next(fd, size, path);
  };
  return ops;
}

void InstallFsFaultHooks() {
  static std::once_flag once;
  // The right side copies the table before the assignment, so the lambdas hold the unwrapped
  // entries. Wrapping again would send each operation through the shim twice.
  std::call_once(once, [] { fs::Ops() = WithFsFaultHooks(fs::Ops()); });
}

}  // namespace vantora::platform
