#include "client/runtime/platform/pipe/pipe_folder_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  const bool owner_ok = st.st_uid == 0 || (self != 0 && st.st_uid == self);
  if (!S_ISDIR(st.st_mode) || !owner_ok) {
    return Error::Win(win::kErrorAccessDenied,
                      "pipe folder " + path.string() + " is not owned by root or this account");
  }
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

Result<SocketAddress> EndpointAddress(int dirfd, std::string_view leaf) {
  SocketAddress out;
  out.addr.sun_family = AF_UNIX;
  const std::string text = "/proc/self/fd/" + std::to_string(dirfd) + "/" + std::string(leaf);
  if (text.size() >= sizeof(out.addr.sun_path)) {
    return Error::Win(win::kErrorInvalidName, "pipe endpoint address too long");
  }
  std::memcpy(out.addr.sun_path, text.c_str(), text.size() + 1);
  out.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
  return out;
}

}  // namespace vantora::platform::pipe_internal
