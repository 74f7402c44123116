// The window program's start decisions: its arguments, preview mode, the hidden start, what a
// second instance hands to the first, and the initial frame on the primary monitor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::window {

// The version text handed to the UI as "--app-version=<version>".
std::string_view AppVersion();

// The process arguments after the program name. An argument that is not valid UTF-8 becomes an
// empty string in its place; at most the first 32767 UTF-16 units of one are kept.
std::vector<std::string> CollectArguments(int argc, char** argv);

// Preview mode is chosen by the program's file name "Vantora-Preview" (".exe" and case
// ignored): no single instance, no arguments for the UI, and closing the window ends it.
bool IsPreviewExecutable(std::string_view file_name);

// Any argument exactly "--minimized", "--tray" or "--hidden".
bool StartHidden(const std::vector<std::string>& arguments);

// The command-line text after the program name, as Windows hands it to the program: the process
// arguments joined by the system's quoting rules, text that is not UTF-8 replaced by U+FFFD.
std::string CommandLineText(int argc, char** argv);

// What a second instance forwards: the first argument that begins with "vantora://" or
// "VANTORA://" (exactly these spellings), else the whole command-line text after the program
// name when there is any (a start with "--minimized" alone forwards "--minimized"); none for a
// start without arguments, which only brings the first instance forward.
std::optional<std::string> ChooseHandoffPayload(const std::vector<std::string>& arguments,
                                                std::string_view command_line_text);

struct WorkArea {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

struct Frame {
  int x = 10;
  int y = 10;
  int width = 1280;
  int height = 720;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Centred in the primary monitor's work area (physical pixels at `dpi`) at 90 % of its size,
// capped at 1280 x 720 and raised to 760 x 540 logical pixels, never larger than the area.
// Without a work area, the default frame (10, 10) 1280 x 720.
Frame InitialFrame(std::optional<WorkArea> work_area, double dpi);

}  // namespace vantora::window
