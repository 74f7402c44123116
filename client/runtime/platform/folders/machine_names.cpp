#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/base/fault_points.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::platform {
namespace {

// The host name's first label as the system has it; fault point "host.name".
Result<std::string> ReadHostFirstLabel() {
  if (Status s = AtFaultPoint("host.name"); !s) return s.error();
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return fs::ErrnoError(errno, "gethostname", "");
  std::string name(buf);
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

std::string HostFirstLabel() {
  Result<std::string> name = ReadHostFirstLabel();
  return !name || name->empty() ? "localhost" : *name;
}

}  // namespace

std::string ComputerName() {
  // NetBIOS names are at most 15 bytes and upper case.
  std::string name = HostFirstLabel();
  if (name.size() > 15) name.resize(15);
  return strings::AsciiUpper(name);
}

std::string PhysicalDnsHostName() { return HostFirstLabel(); }

Result<std::string> QueryPhysicalDnsHostName() { return ReadHostFirstLabel(); }

}  // namespace vantora::platform
