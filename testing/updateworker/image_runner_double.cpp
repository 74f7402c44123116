// Test-only image runner: what the emulated machine starts for a Windows image (the installer).
// The image's section holds the instructions a test wrote into it, one "key=value" a line:
//   record=<path>        where to write how the installer was started (arguments, one a line, a
//                        blank line, then the environment, one entry a line)
//   install=<path>       the install folder whose build-manifest.json the installer rewrites
//   version=<ver>        the version it installs (nothing is rewritten without one)
//   exit=<n>             its exit code (0 when absent)
//   hold=<path>          before it ends, waits for a shared lock on that file: a test that holds
//                        the exclusive lock keeps the installer running until it lets go (or ends)
//   hold-seconds=<n>     how long that wait may last at most (kHoldLimit, also the most allowed)
// Invoked as: image-runner <image> <installer arguments...>
//
// The machine starts it as root (the update worker, the elevated installer script) on an image
// whose signature was checked, so it follows nothing the signature does not cover: the
// instructions are read from the image's sections alone, each lying before the certificate
// table (which the image digest leaves out, so anyone holding the file can add to it). Every
// file it opens or writes is reached through root's own folders without following a link; what
// it opens must be a regular file of root's (never a FIFO or a device, which could hold it), and
// its one wait, for the lock, is bounded.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr unsigned kHoldLimit = 300;  // seconds
// The installer test images are small; a larger image is read only up to this.
constexpr uint32_t kMaxSection = 1 << 20;

int Fail(const std::string& why) {
  std::fprintf(stderr, "image-runner: %s\n", why.c_str());
  return 2;
}

// An open descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The folder holding `path` (absolute), reached one name at a time from "/" without following a
// link, each folder on the way root's and, but for sticky ones, written by no other account; the
// final one written by none: another account can then neither replace a name on the way nor put
// anything in the final folder. `leaf` gets the last name.
std::optional<Fd> RootsFolderOf(const std::string& path, std::string& leaf, std::string& why) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    why = path + " is not an absolute path";
    return std::nullopt;
  }
  std::vector<std::string> names;
  std::istringstream parts(path);
  for (std::string name; std::getline(parts, name, '/');) {
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      why = path + " climbs with \"..\"";
      return std::nullopt;
    }
    names.push_back(name);
  }
  if (names.empty()) {
    why = path + " names no file";
    return std::nullopt;
  }
  leaf = names.back();
  names.pop_back();
  Fd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (size_t i = 0;; ++i) {
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      why = "a folder on the way to " + path + " cannot be opened without following a link";
      return std::nullopt;
    }
    // Root's, and written by no other account: root's group (the administrators) aside, and
    // on the way a sticky folder aside, whose entries only their owners can replace.
    const bool others_write =
        (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
    const bool last = i == names.size();
    if (st.st_uid != 0 || (others_write && (last || (st.st_mode & S_ISVTX) == 0))) {
      why = "a folder on the way to " + path + " is not root's alone";
      return std::nullopt;
    }
    if (last) return folder;
    folder = Fd(::openat(folder.get(), names[i].c_str(),
                         O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
}

// `path` opened for reading: a regular file of root's, in root's folders, not through a link.
// Opened without waiting, so a FIFO or a device cannot hold the runner before it is refused.
std::optional<Fd> OpenRootsFile(const std::string& path, std::string& why) {
  std::string leaf;
  std::optional<Fd> folder = RootsFolderOf(path, leaf, why);
  if (!folder) return std::nullopt;
  Fd file(::openat(folder->get(), leaf.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (!file.valid() || ::fstat(file.get(), &st) != 0) {
    why = path + " cannot be opened: " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
    why = path + " is not a regular file of root's";
    return std::nullopt;
  }
  return file;
}

bool ReadAt(int fd, uint64_t offset, char* out, size_t n) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    offset += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
  return true;
}

uint16_t Le16(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) |
                               (static_cast<unsigned char>(p[1]) << 8));
}
uint32_t Le32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

// The bytes of the image's sections that lie before its certificate table (the end of the file
// when it has none), each up to its first NUL; nothing when the file is no PE image.
std::optional<std::string> SignedSectionText(int fd, std::string& why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  char dos[64];
  if (size < sizeof dos || !ReadAt(fd, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') {
    why = "the image is not a Windows image";
    return std::nullopt;
  }
  const uint32_t pe = Le32(dos + 0x3C);
  char coff[24];
  if (uint64_t{pe} + sizeof coff > size || !ReadAt(fd, pe, coff, sizeof coff) ||
      std::memcmp(coff, "PE\0\0", 4) != 0) {
    why = "the image has no PE header";
    return std::nullopt;
  }
  const uint16_t sections = Le16(coff + 4 + 2);
  const uint16_t optional_size = Le16(coff + 4 + 16);
  const uint64_t opt = uint64_t{pe} + sizeof coff;
  char magic[2];
  if (!ReadAt(fd, opt, magic, sizeof magic)) return std::nullopt;
  const uint16_t kind = Le16(magic);
  if (kind != 0x10B && kind != 0x20B) {
    why = "the image's optional header is of no known kind";
    return std::nullopt;
  }
  // The certificate table: the fifth data directory.
  const uint64_t entry = opt + (kind == 0x20B ? 112 : 96) + 4 * 8;
  char table[8];
  if (entry + sizeof table > opt + optional_size || !ReadAt(fd, entry, table, sizeof table)) {
    why = "the image has no certificate table entry";
    return std::nullopt;
  }
  const uint64_t signed_end = Le32(table) != 0 ? std::min<uint64_t>(Le32(table), size) : size;
  std::string text;
  for (uint16_t i = 0; i < sections; ++i) {
    char header[40];
    if (!ReadAt(fd, opt + optional_size + 40ull * i, header, sizeof header)) {
      why = "the image's section table is cut short";
      return std::nullopt;
    }
    const uint32_t raw_size = std::min(Le32(header + 16), kMaxSection);
    const uint64_t raw_at = Le32(header + 20);
    if (raw_size == 0) continue;
    if (raw_at + raw_size > signed_end) {
      why = "a section of the image lies beyond its signed bytes";
      return std::nullopt;
    }
    std::string bytes(raw_size, '\0');
    if (!ReadAt(fd, raw_at, bytes.data(), bytes.size())) return std::nullopt;
    text.append(bytes.c_str());
    text += '\n';
  }
  return text;
}

std::map<std::string, std::string> Instructions(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = line.substr(0, eq);
    if (key == "record" || key == "install" || key == "version" || key == "exit" ||
        key == "hold" || key == "hold-seconds") {
      out[key] = line.substr(eq + 1);
    }
  }
  return out;
}

// Replaces `path` with `text` whole: written under a fresh temporary name in the same folder
// (root's, reached without links), then renamed over it.
bool WriteWhole(const std::string& path, const std::string& text, std::string& why) {
  std::string leaf;
  std::optional<Fd> folder = RootsFolderOf(path, leaf, why);
  if (!folder) return false;
  // O_PATH descriptors cannot be written through: the folder itself, reopened by descriptor.
  Fd dir(::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string temp = "." + leaf + ".runner-tmp";
  ::unlinkat(dir.get(), temp.c_str(), 0);
  Fd out(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0644));
  if (!out.valid()) {
    why = "cannot write beside " + path + ": " + std::strerror(errno);
    return false;
  }
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      why = "cannot write " + path;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::renameat(dir.get(), temp.c_str(), dir.get(), leaf.c_str()) != 0) {
    why = "cannot replace " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void WakeOnly(int) {}

// Waits for a shared lock on `path` for at most `seconds`.
bool HoldOn(const std::string& path, unsigned seconds, std::string& why) {
  std::optional<Fd> file = OpenRootsFile(path, why);
  if (!file) return false;
  // The alarm interrupts the lock's wait: no restart, so flock answers EINTR.
  struct sigaction wake {};
  wake.sa_handler = WakeOnly;
  sigemptyset(&wake.sa_mask);
  ::sigaction(SIGALRM, &wake, nullptr);
  ::alarm(seconds == 0 ? 1 : seconds);
  const int locked = seconds == 0 ? ::flock(file->get(), LOCK_SH | LOCK_NB)
                                  : ::flock(file->get(), LOCK_SH);
  ::alarm(0);
  if (locked != 0) {
    why = "the lock on " + path + " was not let go within " + std::to_string(seconds) + " s";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string why;
  std::optional<Fd> image = OpenRootsFile(argv[1], why);
  if (!image) return Fail(why);
  std::optional<std::string> text = SignedSectionText(image->get(), why);
  if (!text) return Fail(why);
  std::map<std::string, std::string> what = Instructions(*text);
  if (what.count("record") != 0) {
    std::string record;
    for (int i = 1; i < argc; ++i) record += std::string(argv[i]) + "\n";
    record += "\n";
    for (char** e = environ; *e != nullptr; ++e) record += std::string(*e) + "\n";
    if (!WriteWhole(what["record"], record, why)) return Fail(why);
  }
  if (what.count("install") != 0 && what.count("version") != 0) {
    const std::string manifest =
        "{\"version\":\"" + what["version"] +
        "\",\"platform\":\"windows\",\"arch\":\"x64\",\"channel\":\"vuru\"}";
    if (!WriteWhole(what["install"] + "/build-manifest.json", manifest, why)) return Fail(why);
  }
  if (what.count("hold") != 0) {
    unsigned seconds = kHoldLimit;
    if (what.count("hold-seconds") != 0) {
      seconds = static_cast<unsigned>(std::min<unsigned long>(
          std::strtoul(what["hold-seconds"].c_str(), nullptr, 10), kHoldLimit));
    }
    if (!HoldOn(what["hold"], seconds, why)) return Fail(why);
  }
  return what.count("exit") != 0 ? std::atoi(what["exit"].c_str()) : 0;
}
