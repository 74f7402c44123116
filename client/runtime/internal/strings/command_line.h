// A Windows command line split into its arguments by the rules of CommandLineToArgvW: the program
// path first (up to the next double quote when it opens with one, else up to the first blank or
// tab, no escapes), then arguments separated by blanks and tabs, where double quotes group, 2n
// backslashes before a quote give n backslashes and an opening or closing quote, 2n+1 give n
// backslashes and a literal quote, and backslashes before anything else stay as they are.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantora::strings {

// The arguments of `command_line`; none for an empty text (where Windows would name the calling
// program instead). Bytes other than blanks, tabs, quotes and backslashes pass unchanged, so
// UTF-8 text stays whole.
std::vector<std::string> SplitWindowsCommandLine(std::string_view command_line);

// The command line that SplitWindowsCommandLine takes back apart into `args`: the program path in
// double quotes when it is empty or holds a blank or tab (it cannot hold a quote), each argument
// as it is unless it is empty or holds a blank, tab, line break, vertical tab or quote, else in
// double quotes with every quote escaped and the backslashes before a quote or the closing quote
// doubled; one blank between them.
std::string JoinWindowsCommandLine(std::span<const std::string> args);

// The arguments after the program path as JoinWindowsCommandLine writes them: the text a Windows
// program is given after its name.
std::string JoinWindowsArguments(std::span<const std::string> args);

}  // namespace vantora::strings
