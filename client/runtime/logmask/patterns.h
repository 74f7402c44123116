// The compiled patterns of the log text masking, each built once on first use and shared
// read-only by every thread.
#pragma once

#include <re2/re2.h>

namespace vantora::logmask {

// Every pattern runs in Latin-1 mode: each byte is one character, so text that is not valid
// UTF-8 is masked like any other, and `\b`, `\d`, `\s` and case folding stay ASCII.
struct Patterns {
  RE2 ipRegex;
  RE2 base64PrefixedRegex;
  RE2 base64CandRegex;
  RE2 hexSha256Regex;
  // A path on the service's subscription folder without its host: "/s/<token>", as in the
  // request line of a subscription fetch, its slashes in any spelling of kPathSlashPattern.
  RE2 relServicePathRegex;
  RE2 subUrlRegex;
  RE2 vantoraUrlRegex;
  RE2 relSubGateRegex;
  RE2 relSubPathRegex;
  RE2 rawConfigRegex;
  RE2 protoUriRegex;
  // The user and password of an http(s) or SOCKS link ("scheme://user:password@host"), up to
  // the last "@" of the authority, with a plain or JSON-escaped separator.
  RE2 urlUserInfoRegex;
  RE2 vmessRegex;
  // The legacy shadowsocks link whose whole body is base64 of "method:password@host:port"; a
  // link with "@" in the clear has lost its credential to protoUriRegex before.
  RE2 legacySsRegex;
  RE2 protoParamRegex;
  RE2 telegramTokenRegex;
  RE2 hwidHeaderRegex;
  RE2 accessDestRegex;
  RE2 accessClientRegex;
  RE2 accessClientIPRegex;
  RE2 kvSecretRegex;
  RE2 uuidRegex;
  RE2 authHeaderRegex;
  RE2 bearerTokenRegex;
  RE2 jsonSecretStringRegex;
  RE2 jsonSecretArrayRegex;
  // wgKeyRegex needs look-around, which RE2 lacks: it is the hand-written FindWgKey below.
  RE2 labeledHexRegex;
};

// The patterns; a pattern that fails to compile ends the process (they are constants).
const Patterns& GetPatterns();

// wgKeyRegex: the first standalone 32-byte base64 key (43 characters of [A-Za-z0-9+/] and one
// "=", no such character or "=" directly after it, no [A-Za-z0-9+/] directly before it) that
// starts at or after `from`; its offset, or npos.
size_t FindWgKey(std::string_view text, size_t from);
inline constexpr size_t kWgKeyLength = 44;

}  // namespace vantora::logmask
