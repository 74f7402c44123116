/*
 * Turns the process arguments into the start decisions and computes the first window frame. The
 * functions keep no state. Arguments travel two ways: CollectArguments empties an argument that is
 * not valid UTF-8, while CommandLineText keeps it with replacement characters.
 * ChooseHandoffPayload looks for a link in the first form and falls back to the second.
 */
#include "window/launch.h"

#include <algorithm>
#include <cmath>

#include "client/runtime/internal/strings/command_line.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/platform/folders/known_folders.h"

namespace vantora::window {
namespace {

constexpr size_t kMaxArgumentUnits = 32767;

// The argument cut to its first 32767 UTF-16 units; a cut through a surrogate pair leaves an
// invalid text, which becomes empty like any other.
std::string ConvertArgument(std::string_view raw) {
  if (!strings::IsValidUtf8(raw)) return {};
  std::string out;
  size_t units = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  size_t i = 0;
  while (i < raw.size()) {
    char32_t c = 0;
    size_t n = strings::DecodeUtf8(s + i, raw.size() - i, &c);
    // Code points from U+10000 up take a surrogate pair in UTF-16, so they count as two units.
    size_t width = c >= 0x10000 ? 2 : 1;
    if (units + width > kMaxArgumentUnits) {
      if (units < kMaxArgumentUnits) return {};  // the cut would keep half a pair
      break;
    }
    out.append(raw.substr(i, n));
    units += width;
    i += n;
  }
  return out;
}

}  // namespace

std::string_view AppVersion() { return VANTORA_CLIENT_VERSION; }

std::vector<std::string> CollectArguments(int argc, char** argv) {
  std::vector<std::string> out;
  // A refused argument still adds an empty string, so the ones after it keep their positions.
  for (int i = 1; i < argc; ++i) out.push_back(ConvertArgument(argv[i] ? argv[i] : ""));
  return out;
}

bool IsPreviewExecutable(std::string_view file_name) {
  return platform::SameExecutableName(file_name, "Vantora-Preview.exe");
}

bool StartHidden(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(), [](const std::string& a) {
    return a == "--minimized" || a == "--tray" || a == "--hidden";
  });
}

std::string CommandLineText(int argc, char** argv) {
  std::vector<std::string> raw;
  for (int i = 1; i < argc; ++i) raw.push_back(strings::WellFormedUtf8(argv[i] ? argv[i] : ""));
  return strings::JoinWindowsArguments(raw);
}

std::optional<std::string> ChooseHandoffPayload(const std::vector<std::string>& arguments,
                                                std::string_view command_line_text) {
  for (const std::string& a : arguments) {
    if (a.size() >= 10 &&
        (a.compare(0, 10, "vantora://") == 0 || a.compare(0, 10, "VANTORA://") == 0)) {
      return a;
    }
  }
  if (!command_line_text.empty()) return std::string(command_line_text);
  return std::nullopt;
}

Frame InitialFrame(std::optional<WorkArea> work_area, double dpi) {
  Frame frame;
  if (!work_area) return frame;
  // A dpi of zero or less counts as 96, a scale of 1.
  double scale = dpi > 0 ? dpi / 96.0 : 1.0;
  double w = work_area->width / scale;
  double h = work_area->height / scale;
  double left = work_area->left / scale;
  double top = work_area->top / scale;
  // Cap, then minimum, then the area, so the area wins over the minimum. A width of 800 gives 720,
  // raised to 760; a width of 700 gives 630, raised to 760 and cut back to 700.
  double width = std::min(0.9 * w, 1280.0);
  if (width <= 760) width = 760;
  width = std::min(width, w);
  double height = std::min(0.9 * h, 720.0);
  if (height <= 540) height = 540;
  height = std::min(height, h);
  // Centred, but never at a negative position, even when the work area starts at one.
  double x = std::max(left + (w - width) * 0.5, 0.0);
  double y = std::max({top + (h - height) * 0.5, top, 0.0});
  frame.x = static_cast<int>(std::trunc(x));
  frame.y = static_cast<int>(std::trunc(y));
  frame.width = static_cast<int>(std::trunc(width));
  frame.height = static_cast<int>(std::trunc(height));
  return frame;
}

}  // namespace vantora::window
