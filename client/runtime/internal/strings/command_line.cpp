#include "client/runtime/internal/strings/command_line.h"

namespace vantora::strings {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitWindowsCommandLine(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  size_t i = 0;
  // The program path: no escapes, a quote runs to the next quote.
  std::string program;
  if (text[0] == '"') {
    for (i = 1; i < text.size() && text[i] != '"'; ++i) program += text[i];
    if (i < text.size()) ++i;
  } else {
    for (; i < text.size() && !Blank(text[i]); ++i) program += text[i];
  }
  args.push_back(std::move(program));
  while (i < text.size() && Blank(text[i])) ++i;
  if (i == text.size()) return args;

  std::string arg;
  int quotes = 0;      // 1 inside a quoted part
  size_t slashes = 0;  // backslashes just copied
  while (i < text.size()) {
    const char c = text[i];
    if (Blank(c) && quotes == 0) {
      args.push_back(std::move(arg));
      arg.clear();
      slashes = 0;
      while (i < text.size() && Blank(text[i])) ++i;
      // Blanks at the end open no further argument.
      if (i == text.size()) return args;
      continue;
    }
    if (c == '\\') {
      arg += c;
      ++slashes;
      ++i;
      continue;
    }
    if (c != '"') {
      arg += c;
      slashes = 0;
      ++i;
      continue;
    }
    // A quote: half of the backslashes before it stay; an odd one escapes it.
    if (slashes % 2 == 0) {
      arg.resize(arg.size() - slashes / 2);
      ++quotes;
    } else {
      arg.resize(arg.size() - slashes / 2 - 1);
      arg += '"';
    }
    slashes = 0;
    ++i;
    // Further quotes in a row: every third one is a literal quote.
    while (i < text.size() && text[i] == '"') {
      if (++quotes == 3) {
        arg += '"';
        quotes = 0;
      }
      ++i;
    }
    if (quotes == 2) quotes = 0;
  }
  args.push_back(std::move(arg));
  return args;
}

std::string JoinWindowsCommandLine(std::span<const std::string> args) {
  if (args.empty()) return {};
  // The program path has no escapes: only blanks need the quotes.
  const std::string& program = args.front();
  const bool quote = program.empty() || program.find_first_of(" \t") != std::string::npos;
  std::string line = quote ? '"' + program + '"' : program;
  if (args.size() > 1) line += ' ' + JoinWindowsArguments(args.subspan(1));
  return line;
}

std::string JoinWindowsArguments(std::span<const std::string> args) {
  std::string line;
  for (size_t n = 0; n < args.size(); ++n) {
    const std::string& arg = args[n];
    if (n > 0) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    size_t slashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++slashes;
        continue;
      }
      // Backslashes before a quote are doubled and the quote escaped; before anything else they
      // stand for themselves.
      line.append(c == '"' ? 2 * slashes + 1 : slashes, '\\');
      slashes = 0;
      line += c;
    }
    line.append(2 * slashes, '\\');
    line += '"';
  }
  return line;
}

}  // namespace vantora::strings
