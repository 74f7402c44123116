/*
 * Opens and checks the folder that holds the pipe endpoints, builds socket addresses for files in
 * it, and writes and parses the record that carries a pipe's instance limit. OpenPipeFolder hands
 * out a descriptor only after CheckFolder has passed it. The address and record functions then
 * work from a descriptor instead of the folder's path, so a folder renamed or replaced later does
 * not redirect them.
 */
#include "client/runtime/platform/pipe/pipe_folder_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/platform/pipe/pipe_codes.h"
#include "client/runtime/platform/pipe/pipe_name.h"

namespace vantora::platform::pipe_internal {
namespace {

Status CheckFolder(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return fs::ErrnoError(errno, "stat pipe folder", path);
  const uid_t self = geteuid();
  // Root accepts uid 0 alone. A process with uid 1000 accepts a folder owned by 0 or 1000, but not
  // by 1001.
  const bool owner_ok = st.st_uid == 0 || (self != 0 && st.st_uid == self);
  if (!S_ISDIR(st.st_mode) || !owner_ok) {
    return Error::Win(win::kErrorAccessDenied,
                      "pipe folder " + path.string() + " is not owned by root or this account");
  }
  // Without the sticky bit, whoever can write to the folder could rename or delete another
  // account's files in it. So 1777 passes, 0777 fails, and 0700 needs no sticky bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Error::Win(win::kErrorAccessDenied,
                      "pipe folder " + path.string() + " is writable by others and not sticky");
  }
  return OkStatus();
}

}  // namespace

Result<FileHandle> OpenPipeFolder(bool create) {
  const std::filesystem::path path = PipeFolder();
  FileHandle dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Only ENOENT leads to creation; a link or a plain file at the path stays an error.
  if (!dir.valid() && errno == ENOENT && create) {
    if (Status s = MakePipeFolder(); !s) return s.error();
    dir.Reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!dir.valid()) {
    if (errno == ENOENT)
      return Error::Win(win::kErrorFileNotFound, "no pipe folder " + path.string());
    return fs::ErrnoError(errno, "open pipe folder", path);
  }
  if (Status s = CheckFolder(dir.fd(), path); !s) return s.error();
  return dir;
}

namespace {

Result<SocketAddress> ProcAddress(const std::string& text) {
  SocketAddress out;
  out.addr.sun_family = AF_UNIX;
  // Using >= keeps a byte for the NUL copied below: with Linux's 108-byte sun_path, 107 characters
  // still fit.
  if (text.size() >= sizeof(out.addr.sun_path)) {
    return Error::Win(win::kErrorInvalidName, "pipe endpoint address too long");
  }
  std::memcpy(out.addr.sun_path, text.c_str(), text.size() + 1);
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return out;
}

}  // namespace

// The address holds only in this process and only while `dirfd` stays open, since the kernel
// resolves /proc/self/fd when the address is used.
Result<SocketAddress> EndpointAddress(int dirfd, std::string_view leaf) {
  return ProcAddress("/proc/self/fd/" + std::to_string(dirfd) + "/" + std::string(leaf));
}

Result<SocketAddress> FileAddress(int fd) {
  return ProcAddress("/proc/self/fd/" + std::to_string(fd));
}

namespace {

constexpr std::string_view kRecordKey = "max-instances=";
constexpr size_t kMaxRecordBytes = 64;

}  // namespace

std::string PipeRecordLine(uint32_t max_instances) {
  return std::string(kRecordKey) + std::to_string(max_instances) + "\n";
}

Result<uint32_t> ReadPipeRecord(int dirfd, const std::string& leaf, uid_t owner) {
  const std::string record_name = leaf + std::string(kPipeRecordSuffix);
  // O_NONBLOCK keeps the open from hanging on a FIFO planted under the record's name; the S_ISREG
  // test then refuses it.
  FileHandle record(
      openat(dirfd, record_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!record.valid()) return fs::ErrnoError(errno, "read record of pipe", leaf);
  struct stat st {};
  if (fstat(record.fd(), &st) != 0) return fs::ErrnoError(errno, "read record of pipe", leaf);
  if (!S_ISREG(st.st_mode) || st.st_uid != owner ||
      st.st_size > static_cast<off_t>(kMaxRecordBytes)) {
    return Error::Win(win::kErrorAccessDenied,
                      "the record of pipe " + leaf + " is not its server's");
  }
  char buffer[kMaxRecordBytes + 1];
  const ssize_t n = read(record.fd(), buffer, sizeof buffer);
  const std::string_view text(buffer, n > 0 ? static_cast<size_t>(n) : 0);
  uint32_t max = 0;
  if (text.starts_with(kRecordKey) && text.ends_with('\n')) {
    // For "max-instances=5\n" the text is 16 bytes and the key 14, which leaves 16 - 14 - 1 = 1
    // digit.
    const std::string_view digits =
        text.substr(kRecordKey.size(), text.size() - kRecordKey.size() - 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), max);
    // from_chars stops at the first non-digit, so the `end` test is what refuses "5x". Overflow
    // and an empty number show up in `ec`, and zero is refused by the range.
    if (ec == std::errc() && end == digits.data() + digits.size() && max >= 1 &&
        max <= kPipeUnlimitedInstances) {
      return max;
    }
  }
  return Error::Win(win::kErrorInvalidData, "the record of pipe " + leaf + " is damaged");
}

}  // namespace vantora::platform::pipe_internal
