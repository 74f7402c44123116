// The two Windows PowerShell scripts of the installer launch, fixed in the program: the launcher,
// run as the user, which hands the installer to an elevated copy of Windows PowerShell, and the
// elevated script inside it, which stages, checks and runs the installer as administrator. The
// publisher's pin is written into the elevated script's text; the installer's path and digest
// reach the launcher only through its environment and the elevated script only as a Base64
// payload in place of its marker.
#pragma once

#include <string>
#include <string_view>

namespace vantora::ui::update {

// Where the launcher puts the payload in the elevated script's text (once).
inline constexpr std::string_view kInstallerPayloadMarker = "__PAYLOAD__";

// The launcher's text with `pin` (the publisher certificate's SHA-256, lower-case hexadecimal)
// written into its elevated script.
std::string InstallerLauncherScript(std::string_view pin);

// The elevated script as the launcher holds it before the payload goes in: `pin` written in it,
// the payload's marker in place.
std::string InstallerElevatedScript(std::string_view pin);

}  // namespace vantora::ui::update
