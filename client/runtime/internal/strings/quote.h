// Quoting a text for a log line or an error text, so that what comes from outside can never
// break the line or pass for something else.
#pragma once

#include <string>
#include <string_view>

namespace vantora::strings {

// The text in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v and \xNN
// for other control characters and DEL, \xNN for each byte that is not UTF-8, and \uNNNN for
// the C1 controls and the line and paragraph separators U+2028 and U+2029.
std::string Quote(std::string_view text);

}  // namespace vantora::strings
