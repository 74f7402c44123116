// The console code page of the emulated machine's tools: a Russian Windows prints tool output
// in code page 866, so the stand-ins encode their UTF-8 texts the same way.
#pragma once

#include <string>
#include <string_view>

namespace vantora::platform {

// `utf8` in code page 866; a character the code page lacks becomes '?'.
std::string EncodeOem(std::string_view utf8);

// `utf8` encoded and padded with blanks to `width` characters (at least one blank follows).
std::string OemColumn(std::string_view utf8, size_t width);

}  // namespace vantora::platform
