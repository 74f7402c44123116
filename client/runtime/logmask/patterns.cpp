/*
 * Compiles the regular expressions that find secrets and addresses in log text, and finds
 * WireGuard keys with a hand-written scan. The first GetPatterns call builds the whole set and
 * checks that each expression compiled; later calls return the same object. FindWgKey needs none
 * of this and keeps no state, so a caller can walk through a text by passing a new start position
 * each time.
 */
#include "client/runtime/logmask/patterns.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "client/runtime/logmask/service_link.h"

namespace vantora::logmask {
namespace {

// Latin-1 makes each byte one character, so log text that is not valid UTF-8 can still be matched.
// RE2's own error output is off because Build prints the failure itself.
RE2::Options Latin1() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

// "/s/<token>" after a blank, a quote, "=", "," or "(", its slashes in any spelling.
std::string RelServicePath() {
  // The groups capture the character before the path and both slashes as they were spelled, but
  // not the token, so a replacement can put everything else back.
  const std::string slash(kPathSlashPattern);
  return R"re((?i)(^|[\s"'`=,(])()re" + slash + ")s(" + slash + R"re()[A-Za-z0-9_.~%-]+)re";
}

// The secret keys shared by the two JSON member patterns.
#define VANTORA_JSON_SECRET_KEYS                                                              \
  "(password|obfs-password|pass|secret|token|private_key|privateKey|pubkey|publicKey|short_id|" \
  "shortId|psk|auth|"                                                                          \
  "authorization|access_token|refresh_token|pre_shared_key|preshared_key|hwid|machineguid|"   \
  "machine_guid|device_id|deviceId)"

// The entries initialize the members of Patterns by position, so a pattern added or moved here
// must take the same place in the struct. RE2 has no look-around: where a pattern depends on a
// neighbouring character, that character is part of the match, often in a group of its own so that
// it can be restored.
const Patterns& Build() {
  const RE2::Options o = Latin1();
  static const Patterns patterns{
      {R"re(\b(?:(?:\d{1,3}\.){3}\d{1,3})|(?:(?:[0-9a-fA-F]{1,4}:){1,7}:)|(?:(?:[0-9a-fA-F]{1,4}:){6}:[0-9a-fA-F]{1,4})|(?:(?:[0-9a-fA-F]{1,4}:){5}:(?:[0-9a-fA-F]{1,4}:)?[0-9a-fA-F]{1,4})|(?:(?:[0-9a-fA-F]{1,4}:){4}:(?:[0-9a-fA-F]{1,4}:){0,2}[0-9a-fA-F]{1,4})|(?:(?:[0-9a-fA-F]{1,4}:){3}:(?:[0-9a-fA-F]{1,4}:){0,3}[0-9a-fA-F]{1,4})|(?:(?:[0-9a-fA-F]{1,4}:){2}:(?:[0-9a-fA-F]{1,4}:){0,4}[0-9a-fA-F]{1,4})|(?:(?:[0-9a-fA-F]{1,4}:){1}:(?:[0-9a-fA-F]{1,4}:){0,5}[0-9a-fA-F]{1,4})|(?:(?:::(?:[0-9a-fA-F]{1,4}:){0,5}[0-9a-fA-F]{1,4}))|(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4})re",
       o},
      {R"re((?i)\bbase64:([A-Za-z0-9+/=_-]{16,})\b)re", o},
      {R"re((?i)(?:^|[^A-Za-z0-9+/=_-])([A-Za-z0-9+/_-]{16,}={0,2})(?:[^A-Za-z0-9+/=_-]|$))re", o},
      {R"re(^[0-9a-fA-F]{64}$)re", o},
      {RelServicePath(), o},
      {R"re((?i)(?:https?|ftp|vantora)(?::\/\/|:\\\/\\\/|%3a%2f%2f)[^\s"'<>]+?(?:(?:/|\\/|%2f)(?:sub-secret-link|sub-gate|subscription|subscribe|sub|profiles|profile)(?:(?:/|\\/|%2f|[?#&])[^\s"'<>]*)?|[?&](?:token|key|secret|sub|sub_id|auth|start|ticket|password|fmt|format)=[^\s"'<>]*))re",
       o},
      {R"re((?i)\bvantora://[^\s"'<>]+)re", o},
      {R"re((?i)(^|[\s"'`=,(])(?:\/|\\\/)?(sub-gate|sub-secret-link)\/[a-zA-Z0-9_\-\.]{4,})re", o},
      {R"re((?i)(^|[\s"'`=,(])(?:\/|\\\/)?sub\/[a-zA-Z0-9_\-\.]{8,})re", o},
      {R"re((?i)"rawConfig"\s*:\s*(?:\{[^{}]*(?:\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\}[^{}]*)*\}|"[^"]*"|\[[^\]]*\]|null))re",
       o},
      // The host may already be "[MASKED-IP]" (the address pass runs first) or a bracketed
      // IPv6 literal; either way the credential before it goes.
      {R"re((?i)\b(vless|trojan|hysteria2|hy2|hysteria|tuic|anytls|ss)://(.+)@((?:[a-zA-Z0-9_.-]+|\[+[^\[\]\s"'<>@]*\]+)(?::[0-9]+)?(?:[/?#\s"'`<>]|$)))re",
       o},
      {R"re((?i)\b(https?|socks[45]?[ah]?)(://|:\\/\\/)([^\s/?#"'<>\[\]\\]+)@)re", o},
      {R"re((?i)\bvmess://([A-Za-z0-9+/=]+))re", o},
      {R"re((?i)\bss://[A-Za-z0-9+/_%-]+=*)re", o},
      {R"re((?i)([?&#;](?:[a-z0-9_.-]*[_.-])?(?:pbk|sid|password|obfs-password|token|secret|key|apikey|auth)=)[^&#\s"'<>]+)re",
       o},
      {R"re((?:\b|(bot))[0-9]{8,10}:[A-Za-z0-9_-]{35}(\b|[^A-Za-z0-9_-]|$))re", o},
      {R"re((?i)\bx-hwid\s*[:=]\s*[^\s"'`]+)re", o},
      {R"re((?i)\b(accepted|rejected)\s+(tcp|udp):([a-zA-Z0-9_\-\.\[\]:]+):(\d+))re", o},
      {R"re((?i)\bfrom\s+(tcp|udp):([a-zA-Z0-9_\-\.\[\]:]+):(\d+))re", o},
      {R"re((?i)\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[[0-9a-fA-F:]+\]):(\d+)\s+(accepted|rejected)\b)re",
       o},
      {R"re((?i)(^|[\s,;(])(password|obfs-password|secret|token|private_key|privateKey|psk|host_token|hwid|x-hwid|machineguid|machine_guid|device_id|deviceId)\s*[:=]\s*("[^"]+"|[^\s,;]+))re",
       o},
      {R"re((?i)\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)re",
       o},
      {R"re((?i)(Authorization|Proxy-Authorization)\s*:\s*(Bearer|Basic)\s+\S+)re", o},
      {R"re((?i)\bBearer\s+[A-Za-z0-9_\-\.\+/=]{16,}\b)re", o},
      {"(?i)\"" VANTORA_JSON_SECRET_KEYS R"re("\s*:\s*"(?:[^"\\]|\\.)*")re", o},
      {"(?i)\"" VANTORA_JSON_SECRET_KEYS R"re("\s*:\s*\[[^\]]*\])re", o},
      {R"re((?i)(^|[\s,;(])((?:token|secret|auth|hwid)[-_a-z0-9]*)\s*[:=]\s*([0-9a-fA-F]{32,64})\b)re",
       o},
  };
  // A pattern missing from this list would not have its compilation checked.
  for (const RE2* re : {&patterns.ipRegex,
                        &patterns.base64PrefixedRegex,
                        &patterns.base64CandRegex,
                        &patterns.hexSha256Regex,
                        &patterns.relServicePathRegex,
                        &patterns.subUrlRegex,
                        &patterns.vantoraUrlRegex,
                        &patterns.relSubGateRegex,
                        &patterns.relSubPathRegex,
                        &patterns.rawConfigRegex,
                        &patterns.protoUriRegex,
                        &patterns.urlUserInfoRegex,
                        &patterns.vmessRegex,
                        &patterns.legacySsRegex,
                        &patterns.protoParamRegex,
                        &patterns.telegramTokenRegex,
                        &patterns.hwidHeaderRegex,
                        &patterns.accessDestRegex,
                        &patterns.accessClientRegex,
                        &patterns.accessClientIPRegex,
                        &patterns.kvSecretRegex,
                        &patterns.uuidRegex,
                        &patterns.authHeaderRegex,
                        &patterns.bearerTokenRegex,
                        &patterns.jsonSecretStringRegex,
                        &patterns.jsonSecretArrayRegex,
                        &patterns.labeledHexRegex}) {
    // RE2 does not throw on a bad expression; it only reports it through ok(), and the object then
    // matches nothing. Its secrets would stay in the log unnoticed, so the program stops here
    // instead.
    if (!re->ok()) {
      std::fprintf(stderr, "log masking pattern %s: %s\n", re->pattern().c_str(),
                   re->error().c_str());
      std::abort();
    }
  }
  return patterns;
}

#undef VANTORA_JSON_SECRET_KEYS

// The padding '=' is left out because FindWgKey checks it separately. '-' and '_' are not key
// characters either, so they end a run.
bool IsKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

// Initialization of a local static is thread-safe, so concurrent first calls still build the set
// once.
const Patterns& GetPatterns() {
  static const Patterns& patterns = Build();
  return patterns;
}

// Returns the index of the first key at or after `from`, or npos. A key is a run of exactly
// kWgKeyLength - 1 key characters followed by a single '='; a longer or shorter run is not one.
// The character before `from` is looked at too, so starting in the middle of a run does not turn
// its remainder into a key.
size_t FindWgKey(std::string_view text, size_t from) {
  size_t i = from;
  while (i < text.size()) {
    // A key starts only where a run of key characters starts.
    if (!IsKeyChar(text[i]) || (i > 0 && IsKeyChar(text[i - 1]))) {
      ++i;
      continue;
    }
    size_t run = i;
    while (run < text.size() && IsKeyChar(text[run])) ++run;
    const size_t end = i + kWgKeyLength;
    // The length and '=' tests come first: once they hold, `end` is run + 1 and at most
    // text.size(), so text[end] is read only inside the text. A second '=' or a key character
    // right after the padding rules the match out.
    if (run - i == kWgKeyLength - 1 && run < text.size() && text[run] == '=' &&
        (end == text.size() || (!IsKeyChar(text[end]) && text[end] != '='))) {
      return i;
    }
    // The run holds at least the character at i, so this moves forward, and no later start inside
    // the same run is tried.
    i = run;
  }
  return std::string_view::npos;
}

}  // namespace vantora::logmask
