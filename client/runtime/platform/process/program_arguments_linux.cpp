/*
 * Carries an argument list from one process to another in a sealed memory file. The writing half
 * stores each string with a NUL after it and seals the file; the reading half takes the descriptor
 * number from the note in argv, checks seals and size, and splits the bytes again. Both halves
 * share one seal mask and one size limit, so a change to either affects both. Reading closes the
 * descriptor, so the first outcome is kept for later calls.
 */
#include "client/runtime/platform/process/program_arguments.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/process/private_arguments_linux.h"

namespace vantora::platform {
namespace process_internal {

namespace {

// What the file must be sealed against: any change of its bytes or size, and new seals.
constexpr int kArgumentSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

}  // namespace

Result<FileHandle> PrivateArgumentsFile(std::span<const std::string> args) {
  std::string bytes;
  for (const std::string& arg : args) {
    // NUL ends each entry in the file, so an argument holding one would come back as two.
    if (arg.find('\0') != std::string::npos) {
      return Error::Win(win::kErrorInvalidParameter, "argument holds a NUL byte");
    }
    bytes += arg;
    // The terminator is written for empty arguments too: "ab" and "" become four bytes, the last
    // two NUL.
    bytes.push_back('\0');
  }
  if (bytes.size() > kMaxPrivateArgumentBytes) {
    return Error::Win(win::kErrorInvalidParameter, "argument list too long");
  }
  FileHandle file(::memfd_create("vantora-arguments", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file.valid()) return win::ErrnoError(errno, "memfd_create");
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return win::ErrnoError(errno, "write private arguments");
    done += static_cast<size_t>(n);
  }
  // Seals go on only after the last write, because the write seal makes the kernel refuse further
  // ones.
  if (::fcntl(file.fd(), F_ADD_SEALS, kArgumentSeals) < 0) {
    return win::ErrnoError(errno, "seal private arguments");
  }
  if (::lseek(file.fd(), 0, SEEK_SET) < 0) return win::ErrnoError(errno, "seek private arguments");
  return file;
}

namespace {

Error NotArguments(std::string_view why) {
  return Error::Win(win::kErrorInvalidParameter, "private arguments: " + std::string(why));
}

// The descriptor number of the note, written as it formats back.
std::optional<int> NoteDescriptor(std::string_view note) {
  if (!note.starts_with(kPrivateArgumentsNote)) return std::nullopt;
  const std::string_view digits = note.substr(kPrivateArgumentsNote.size());
  int fd = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  // Numbers below 3 are the standard streams. Formatting back refuses spellings such as "07",
  // which parses as 7.
  if (ec != std::errc() || end != digits.data() + digits.size() || fd < 3 ||
      std::to_string(fd) != digits) {
    return std::nullopt;
  }
  return fd;
}

Result<std::vector<std::string>> ReadArguments(int fd) {
  // Taken over whatever it holds: the descriptor is this program's to close.
  FileHandle file(fd);
  // The call fails on a descriptor that is closed or cannot carry seals. With all four seals set,
  // the size read below cannot change before the bytes are read.
  const int seals = ::fcntl(file.fd(), F_GET_SEALS);
  if (seals < 0 || (seals & kArgumentSeals) != kArgumentSeals) {
    return NotArguments("the descriptor is no sealed memory file");
  }
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      st.st_size > static_cast<off_t>(kMaxPrivateArgumentBytes)) {
    return NotArguments("the file has no argument list");
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(file.fd(), bytes.data() + done, bytes.size() - done,
                              static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return NotArguments("the file could not be read");
    done += static_cast<size_t>(n);
  }
  // The split below relies on this: without a final NUL, find would return npos, and npos + 1
  // wraps to 0 and restarts the loop.
  if (bytes.back() != '\0') return NotArguments("the list is cut short");
  std::vector<std::string> args;
  for (size_t start = 0; start < bytes.size();) {
    const size_t end = bytes.find('\0', start);
    args.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return args;
}

}  // namespace
}  // namespace process_internal

Result<std::vector<std::string>> ProgramArguments(int argc, const char* const* argv) {
  static std::mutex mu;
  static std::optional<Result<std::vector<std::string>>> read;
  std::lock_guard lock(mu);
  // Failures are kept as well. A second read would use a descriptor number that is already closed
  // and may since name another file.
  if (read) return *read;
  std::optional<int> fd;
  if (argc == 2) fd = process_internal::NoteDescriptor(argv[1]);
  if (fd) {
    read = process_internal::ReadArguments(*fd);
  } else {
    read = std::vector<std::string>(argv, argv + argc);
  }
  return *read;
}

}  // namespace vantora::platform
