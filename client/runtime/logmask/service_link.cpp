#include "client/runtime/logmask/service_link.h"

#include "client/runtime/internal/ids/service_domains.h"

namespace vantora::logmask {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` holds the percent escape `escape` (lower case) at `at`.
bool EscapeAt(std::string_view text, size_t at, std::string_view escape) {
  if (at + escape.size() > text.size()) return false;
  for (size_t i = 0; i < escape.size(); ++i) {
    if (Lower(text[at + i]) != escape[i]) return false;
  }
  return true;
}

}  // namespace

LinkAuthority ReadLinkAuthority(std::string_view text) {
  size_t length = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (EscapeAt(text, i, "%2f") || EscapeAt(text, i, "%3f") || EscapeAt(text, i, "%23")) {
      length = i;
      break;
    }
  }
  std::string_view host = text.substr(0, length);
  for (size_t i = host.size(); i-- > 0;) {
    if (host[i] == '@' || EscapeAt(host, i, "%40")) {
      host = host.substr(i + (host[i] == '@' ? 1 : 3));
      break;
    }
  }
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == ':' || EscapeAt(host, i, "%3a")) {
      host = host.substr(0, i);
      break;
    }
  }
  return {length, !host.empty() && host.front() != '[' && ids::IsServiceHost(host)};
}

}  // namespace vantora::logmask
