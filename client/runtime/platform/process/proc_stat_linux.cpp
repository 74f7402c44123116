/*
 * Turns a process's stat line into a ProcStat using only stack buffers and direct system calls.
 * ReadProcStat builds the path, fills a buffer and hands it to ParseProcStat, which cuts out the
 * name and then walks the remaining fields with NextField and ToInt. The caller's struct is
 * written only after every needed field has parsed, so a failed call leaves it as it was.
 */
#include "client/runtime/platform/process/proc_stat_linux.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vantora::platform {
namespace {

// Parses a non-negative or negative decimal field; stops at a space or the end.
bool NextField(std::string_view& rest, std::string_view* field) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return false;
  size_t end = rest.find(' ');
  if (end == std::string_view::npos) end = rest.size();
  *field = rest.substr(0, end);
  // The separating space stays in `rest`; the next call skips it.
  rest.remove_prefix(end);
  return true;
}

template <typename T>
bool ToInt(std::string_view text, T* out) {
  if (text.empty()) return false;
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
    if (text.empty()) return false;
  }
  T value = 0;
  for (char c : text) {
    // The last field of the line may carry the trailing newline, which ends the number.
    if (c == '\n') break;
    if (c < '0' || c > '9') return false;
    value = static_cast<T>(value * 10 + static_cast<T>(c - '0'));
  }
  *out = negative ? static_cast<T>(-value) : value;
  return true;
}

// Writes "/proc/<pid>/stat" into buf without formatting functions.
void StatPath(int pid, char (&buf)[40]) {
  const char prefix[] = "/proc/";
  size_t n = 0;
  for (size_t i = 0; prefix[i] != '\0'; ++i) buf[n++] = prefix[i];
  // A 32-bit value has at most 10 digits, so the longest path is 6 + 10 + 5 characters plus the
  // NUL, well within 40.
  char digits[16];
  int d = 0;
  unsigned value = static_cast<unsigned>(pid);
  // Digits come out lowest first: 42 is stored as '2', '4' and copied backwards below. Testing at
  // the end gives 0 its one digit.
  do {
    digits[d++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0 && d < 16);
  while (d > 0) buf[n++] = digits[--d];
  const char suffix[] = "/stat";
  for (size_t i = 0; suffix[i] != '\0'; ++i) buf[n++] = suffix[i];
  buf[n] = '\0';
}

}  // namespace

bool ParseProcStat(std::string_view text, ProcStat* out) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  ProcStat st;
  // The pid ends one space before the parenthesis: in "4242 (a" `open` is 5, so the first 4
  // characters are taken. With nothing before it the text is empty and ToInt refuses it.
  if (!ToInt(text.substr(0, open > 0 ? open - 1 : 0), &st.pid)) return false;
  std::string_view name = text.substr(open + 1, close - open - 1);
  size_t copy = name.size() < sizeof(st.comm) - 1 ? name.size() : sizeof(st.comm) - 1;
  for (size_t i = 0; i < copy; ++i) st.comm[i] = name[i];
  st.comm[copy] = '\0';

  std::string_view rest = text.substr(close + 1);
  std::string_view field;
  // Field 3 is the state; fields are numbered as in proc(5).
  for (int index = 3; index <= 22; ++index) {
    // Fields 7 to 21 are not kept but must be present, or the count would never reach 22.
    if (!NextField(rest, &field)) return false;
    switch (index) {
      case 3:
        if (field.size() != 1) return false;
        st.state = field.front();
        break;
      case 4:
        if (!ToInt(field, &st.ppid)) return false;
        break;
      case 5:
        if (!ToInt(field, &st.pgrp)) return false;
        break;
      case 6:
        if (!ToInt(field, &st.session)) return false;
        break;
      case 22:
        if (!ToInt(field, &st.start_ticks)) return false;
        break;
      default:
        break;
    }
  }
  *out = st;
  return true;
}

int ReadProcStat(int pid, ProcStat* out) {
  // StatPath converts the pid to unsigned, so a negative one must not get that far.
  if (pid <= 0) return EINVAL;
  char path[40];
  StatPath(pid, path);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  char buf[1024];
  size_t used = 0;
  while (used < sizeof(buf)) {
    ssize_t n = ::read(fd, buf + used, sizeof(buf) - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      // A process that exits while being read reports ESRCH; callers treat it as gone.
      return err == ESRCH ? ENOENT : err;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  // EIO marks text that was read but could not be parsed.
  if (!ParseProcStat(std::string_view(buf, used), out)) return EIO;
  return 0;
}

}  // namespace vantora::platform
