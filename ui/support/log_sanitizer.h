// Masking of text before it leaves the machine. `sanitize` is for log text: subscription links
// and blobs, proxy credentials, tokens, keys, hardware identifiers, access-log addresses, UUIDs
// and IP addresses. `sanitizeCrashReport` is for crash-report text: `sanitize`, then also URLs,
// e-mail addresses, every IPv6 address, user and app folders and domain names.
//
// The passes are regular expressions compiled once per process (PCRE through Qt: lookbehind,
// lazy quantifiers, ASCII digit, word and boundary classes). Both operations are pure and never
// fail. The network host masks its own texts itself (client/runtime/logmask); this is the UI's.
#pragma once

#include <QString>

namespace vantora::ui::support {

class LogSanitizer {
 public:
  LogSanitizer() = delete;

  static QString sanitize(const QString& text);
  static QString sanitizeCrashReport(const QString& text);
};

}  // namespace vantora::ui::support
