// Keys, names and app ids of the filtering platform port: no engine state is touched here.
#include <string>

#include "client/runtime/internal/ids/ids.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/platform/wfp/wfp.h"

namespace vantora::platform {
namespace {

constexpr std::string_view kFieldNames[] = {
    "flags",  "remote_address", "remote_port",     "local_port",         "protocol",
    "app_id", "user_id",        "local_interface", "next_hop_interface",
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = strings::AsciiToLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool IsZeroGuid(const WfpGuid& guid) { return guid == kWfpZeroGuid; }

std::string WfpGuidText(const WfpGuid& guid) {
  return ids::FormatGuid(guid, ids::GuidForm::kPlain);
}

std::optional<WfpGuid> ParseWfpGuid(std::string_view text) {
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return std::nullopt;
  WfpGuid guid{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    guid[out++] = static_cast<uint8_t>(high * 16 + low);
    i += 2;
  }
  return guid;
}

std::string_view WfpFieldName(WfpField field) { return kFieldNames[static_cast<size_t>(field)]; }

std::optional<WfpField> ParseWfpField(std::string_view name) {
  for (size_t i = 0; i < std::size(kFieldNames); ++i) {
    if (kFieldNames[i] == name) return static_cast<WfpField>(i);
  }
  return std::nullopt;
}

Result<std::vector<uint8_t>> WfpAppIdFromFileName(std::string_view path) {
  if (path.empty()) return Error::Win(87, "wfp app id: empty path");
  // The engine names files by their NT device path; the emulation keeps the path as given (in
  // lower case) under a fixed device prefix, which is enough for ids to compare equal exactly
  // when the paths do.
  const std::u16string wide =
      strings::Utf8ToUtf16("\\device\\emulated" + strings::AsciiLower(path));
  std::vector<uint8_t> blob;
  blob.reserve((wide.size() + 1) * 2);
  for (char16_t c : wide) {
    blob.push_back(static_cast<uint8_t>(c & 0xff));
    blob.push_back(static_cast<uint8_t>(c >> 8));
  }
  blob.push_back(0);
  blob.push_back(0);
  return blob;
}

}  // namespace vantora::platform
