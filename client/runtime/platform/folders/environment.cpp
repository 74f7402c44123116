// Environment lookups and expansion with Windows semantics.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/folders/known_folders.h"

extern char** environ;

namespace vantora::platform {
namespace {

// Value for a variable the environment does not supply. KnownFolder reads the environment through
// GetEnvironmentVariable, which does not call back here, so the lookups cannot recurse. With only
// TMP set, %TEMP% ends up with TMP's value, because both names map to kTemp.
std::optional<std::string> Fallback(std::string_view name) {
  struct Entry {
    std::string_view name;
    KnownFolderId folder;
  };
  static constexpr Entry kFolders[] = {
      {"ProgramData", KnownFolderId::kProgramData},
      {"ProgramFiles", KnownFolderId::kProgramFiles},
      {"APPDATA", KnownFolderId::kRoamingAppData},
      {"LOCALAPPDATA", KnownFolderId::kLocalAppData},
      {"TEMP", KnownFolderId::kTemp},
      {"TMP", KnownFolderId::kTemp},
      {"USERPROFILE", KnownFolderId::kUserProfile},
      {"SystemRoot", KnownFolderId::kWindows},
      {"windir", KnownFolderId::kWindows},
  };
  for (const Entry& entry : kFolders) {
    if (!strings::EqualsIgnoreAsciiCase(entry.name, name)) continue;
    Result<std::filesystem::path> folder = KnownFolder(entry.folder);
    if (!folder) return std::nullopt;
    return folder->native();
  }
  if (strings::EqualsIgnoreAsciiCase(name, "COMPUTERNAME")) return ComputerName();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) return std::nullopt;
  const std::string key(name);
  if (const char* value = std::getenv(key.c_str()); value != nullptr) {
    // An exact match that is empty ends the lookup; spellings in another case are not tried.
    if (value[0] == '\0') return std::nullopt;
    return std::string(value);
  }
  // getenv matches case exactly, so %userprofile% finds USERPROFILE only through this scan. The
  // first match in environ order wins.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || !strings::EqualsIgnoreAsciiCase(text.substr(0, eq), name))
      continue;
    if (eq + 1 == text.size()) return std::nullopt;
    return std::string(text.substr(eq + 1));
  }
  return std::nullopt;
}

std::string ExpandEnvironmentStrings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // pos is the start of the text not yet copied to out. A '%' with no partner ends the loop and
  // the tail is appended after it, so "100%" comes back unchanged.
  while (pos < text.size()) {
    size_t open = text.find('%', pos);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    std::string_view name = text.substr(open + 1, close - open - 1);
    std::optional<std::string> value = GetEnvironmentVariable(name);
    if (!value) value = Fallback(name);
    if (value && !name.empty()) {
      out.append(*value);
      pos = close + 1;
    } else {
      // Left as written; the closing '%' may open the next reference, as on Windows.
      out.append(text.substr(open, close - open));
      // With a unset and Custom=x, "%a%Custom%" copies "%a", then reads %Custom% from the second
      // '%' and gives "%ax".
      pos = close;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace vantora::platform
