#include <unistd.h>

#include <climits>
#include <string>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::platform {
namespace {

std::string HostFirstLabel() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name(buf);
  if (size_t dot = name.find('.'); dot != std::string::npos) name.resize(dot);
  return name.empty() ? "localhost" : name;
}

}  // namespace

std::string ComputerName() {
  // NetBIOS names are at most 15 bytes and upper case.
  std::string name = HostFirstLabel();
  if (name.size() > 15) name.resize(15);
  return strings::AsciiUpper(name);
}

std::string PhysicalDnsHostName() { return HostFirstLabel(); }

}  // namespace vantora::platform
