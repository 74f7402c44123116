#include "ui/support/log_sanitizer.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QStringDecoder>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/logmask/service_link.h"

namespace vantora::ui::support {
namespace {

using Replacer = std::function<QString(const QRegularExpressionMatch&)>;

using Scanner = QString (*)(const QString&);

struct Pass {
  QRegularExpression pattern;
  Replacer replace;
  // A pass that walks the text itself instead of replacing the pattern's matches.
  Scanner scan = nullptr;
};

constexpr auto kCaseless = QRegularExpression::CaseInsensitiveOption;
constexpr auto kExact = QRegularExpression::NoPatternOption;

QRegularExpression Re(const char* pattern, QRegularExpression::PatternOptions options) {
  QRegularExpression re(QString::fromUtf8(pattern), options);
  re.optimize();
  return re;
}

// What stands for the rest of a text that a pass could not finish reading: the expression engine
// gave up on it (its match limit), so it may hold what the pass masks.
constexpr QLatin1StringView kUnread("[MASKED-UNREAD-TEXT]");

// The text with each lone surrogate (a QString may hold them) made U+FFFD: the expression engine
// refuses text that is not UTF-16, and the passes below match without checking it again.
QString WellFormed(QString text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      ++i;
    } else if (text[i].isSurrogate()) {
      text[i] = QChar::ReplacementCharacter;
    }
  }
  return text;
}

// Replaces every non-overlapping match, found in one left-to-right scan; replacements are not
// scanned again. Where the engine gives up, the text from there on goes: a pass never lets
// through what it could not read. `text` is well-formed UTF-16 (WellFormed): each search from
// an offset would check the whole text again otherwise.
QString ReplaceAll(const QString& text, const QRegularExpression& pattern,
                   const Replacer& replace) {
  QString out;
  qsizetype copied = 0;
  qsizetype from = 0;
  while (from <= text.size()) {
    const QRegularExpressionMatch match =
        pattern.match(text, from, QRegularExpression::NormalMatch,
                      QRegularExpression::DontCheckSubjectStringMatchOption);
    if (!match.isValid()) {
      out += QStringView(text).mid(copied, from - copied);
      out += kUnread;
      return out;
    }
    if (!match.hasMatch()) break;
    out += QStringView(text).mid(copied, match.capturedStart() - copied);
    out += replace(match);
    copied = match.capturedEnd();
    from = copied;
    if (match.capturedLength() == 0) {
      // An empty match must not stop the scan; a surrogate pair is one character.
      from += from + 1 < text.size() && text[from].isHighSurrogate() ? 2 : 1;
    }
  }
  if (copied == 0) return text;
  out += QStringView(text).mid(copied);
  return out;
}

// A fixed replacement text built from literal pieces and group numbers.
Replacer Fixed(QString text) {
  return [text = std::move(text)](const QRegularExpressionMatch&) { return text; };
}
Replacer Groups(std::vector<std::variant<const char*, int>> pieces) {
  return [pieces = std::move(pieces)](const QRegularExpressionMatch& m) {
    QString out;
    for (const auto& piece : pieces) {
      if (const int* group = std::get_if<int>(&piece)) {
        out += m.captured(*group);
      } else {
        out += QString::fromUtf8(std::get<const char*>(piece));
      }
    }
    return out;
  };
}

// Every link on the service's domains goes whole, in any spelling: the host's own routine, so
// both maskers recognise the same links.
QString MaskServiceLinks(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  std::optional<std::string> masked =
      logmask::MaskServiceLinks(std::string_view(utf8.data(), static_cast<size_t>(utf8.size())));
  return masked ? QString::fromStdString(*masked) : text;
}

bool IsHexDigest(const QString& candidate) {
  if (candidate.size() != 64) return false;
  for (QChar c : candidate) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F'))) {
      return false;
    }
  }
  return true;
}

// Whether a Base64 candidate decodes (standard or URL alphabet, padding optional) to strict
// UTF-8 text that names a subscription: a link, a proxy URI or a document of servers.
bool IsSubscriptionBlob(const QString& candidate) {
  if (IsHexDigest(candidate)) return false;
  QString standard = candidate;
  standard.replace(u'-', u'+').replace(u'_', u'/');
  if (standard.size() % 4 == 2) standard += QStringLiteral("==");
  if (standard.size() % 4 == 3) standard += QStringLiteral("=");
  QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
      standard.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return false;
  QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  const QString text = utf8(*decoded);
  if (utf8.hasError()) return false;
  static const QRegularExpression kSubscriptionMarker =
      Re(R"re((?:https?://|sub-gate|/sub/|/subscription|/subscribe|/sub-secret-link|vless://|hysteria2://|hy2://|trojan://|ss://|vmess://|"outbounds"|"servers"))re",
         kCaseless);
  return kSubscriptionMarker.match(text).hasMatch();
}

// "/s/<token>" after a blank, a quote, "=", "," or "(", its slashes in any spelling.
std::string RelServicePath() {
  const std::string slash(logmask::kPathSlashPattern);
  return R"re((?:^|(?<=[\s\x22\x27\x60=,(]))()re" + slash + ")s(" + slash + ")[A-Za-z0-9_.~%-]+";
}

bool ParsesAsAddress(const QString& text) {
  return netaddr::Address::Parse(text.toStdString()).has_value();
}

const QRegularExpression& BareIpv6() {
  static const QRegularExpression kPattern =
      Re(R"re((?<![\w:])(?:[0-9a-fA-F]{0,4}:){2,}[0-9a-fA-F:.]*)re", kExact);
  return kPattern;
}

const std::vector<Pass>& LogPasses() {
  static const std::vector<Pass> kPasses = [] {
    std::vector<Pass> p;
    // Messenger bot tokens, also in a bot API path ("/bot<id>:<token>/").
    p.push_back(
        {Re(R"re((?:\b|(?<=bot))[0-9]{8,10}:[A-Za-z0-9_-]{34,36}(?:\b|(?![A-Za-z0-9_-])))re",
            kExact),
         Fixed("[MASKED-BOT-TOKEN]")});
    p.push_back({Re(R"re(\bbase64:([A-Za-z0-9+/=_-]{16,})\b)re", kCaseless),
                 Fixed("base64:[MASKED-SUBSCRIPTION-BASE64]")});
    p.push_back({Re(R"re((?:^|(?<=[^A-Za-z0-9+/=_-]))([A-Za-z0-9+/_-]{16,}={0,2})(?=[^A-Za-z0-9+/=_-]|$))re",
                    kCaseless),
                 [](const QRegularExpressionMatch& m) {
                   return IsSubscriptionBlob(m.captured(1))
                              ? QStringLiteral("[MASKED-SUBSCRIPTION-BASE64]")
                              : m.captured(0);
                 }});
    // Links on the service's own domains, whole, in any spelling.
    p.push_back({QRegularExpression(), {}, MaskServiceLinks});
    // The service's subscription folder without its host, as in a fetch's request line, its
    // slashes in any spelling.
    p.push_back({Re(RelServicePath().c_str(), kCaseless), Groups({1, "s", 2, "[MASKED-TOKEN]"})});
    // Subscription and profile links, plain, JSON-escaped or percent-encoded, deep links too.
    p.push_back(
        {Re(R"re((?:https?|ftp|vantora)(?::\/\/|:\\\/\\\/|%3a%2f%2f)[^\s<>\x22\x27]+?(?:(?:/|\\/|%2f)(?:sub-secret-link|sub-gate|subscription|subscribe|sub|profiles|profile)(?:(?:/|\\/|%2f|[?#&])[^\s<>\x22\x27]*)?|[?&](?:token|key|secret|sub|sub_id|auth|start|ticket|password|fmt|format)=[^\s<>\x22\x27]*))re",
            kCaseless),
         Fixed("[MASKED-SUBSCRIPTION-URL]")});
    p.push_back({Re(R"re(\bvantora://[^\s<>\x22\x27]+)re", kCaseless),
                 Fixed("[MASKED-SUBSCRIPTION-URL]")});
    p.push_back({Re(R"re((?:^|(?<=[\s\x22\x27\x60=,(]))(?:\/|\\\/)?(sub-gate|sub-secret-link)\/[a-zA-Z0-9_.-]{4,})re",
                    kCaseless),
                 Groups({1, "/[MASKED-TOKEN]"})});
    p.push_back({Re(R"re((?:^|(?<=[\s\x22\x27\x60=,(]))(?:\/|\\\/)?sub\/[a-zA-Z0-9_.-]{8,})re",
                    kCaseless),
                 Fixed("sub/[MASKED-TOKEN]")});
    p.push_back(
        {Re(R"re("rawConfig"\s*:\s*(?:\{[^{}]*(?:\{[^{}]*(?:\{[^{}]*\}[^{}]*)*\}[^{}]*)*\}|"[^"]*"|\[[^\]]*\]|null))re",
            kCaseless),
         Fixed(R"("rawConfig": "[MASKED-CONFIG]")")});
    // Proxy links keep their scheme and host (a name, an address or a bracketed IPv6 literal);
    // the credential runs to the link's last "@" before a host, so one holding "@" goes whole.
    p.push_back(
        {Re(R"re(\b(vless|trojan|hysteria2|hy2|hysteria|tuic|anytls|ss)://([^\s<>"']+)@(?=(?:[a-zA-Z0-9_.-]+|\[[0-9a-fA-F:.]+(?:%[\w.-]+)?\])(:|\?|#|/|$)))re",
            kCaseless),
         Groups({1, "://[MASKED-AUTH]@"})});
    // The user and password of http(s) and SOCKS links, up to the authority's last "@", with a
    // plain or JSON-escaped separator.
    p.push_back({Re(R"re(\b(https?|socks[45]?[ah]?)(:\/\/|:\\\/\\\/)([^\s/?#"'<>\[\]\\]+)@)re",
                    kCaseless),
                 Groups({1, 2, "[MASKED-AUTH]@"})});
    p.push_back({Re(R"re(\bvmess://([A-Za-z0-9+/=]+))re", kCaseless),
                 Fixed("vmess://[MASKED-VMESS-PAYLOAD]")});
    // The legacy shadowsocks link, all base64 ("method:password@host:port"); one with "@" in the
    // clear lost its credential above.
    p.push_back(
        {Re(R"re(\bss://[A-Za-z0-9+/_%-]+=*)re", kCaseless), Fixed("ss://[MASKED-SS-PAYLOAD]")});
    // Secret parameters of a query or fragment, their names alone or at the end of a longer one
    // ("access_token", "api_key").
    p.push_back(
        {Re(R"re(([?&#;](?:[a-z0-9_.-]*[_.-])?(?:pbk|sid|password|obfs-password|token|secret|key|apikey|auth)=)[^&#\s<>\x22\x27]+)re",
            kCaseless),
         Groups({1, "[MASKED-PARAM]"})});
    p.push_back({Re(R"re(\bx-hwid\s*:\s*[^\s\x22\x27\x60]+)re", kCaseless),
                 Fixed("x-hwid: [MASKED-HWID]")});
    // Engine access-log lines: destinations and clients lose their host, keep their port.
    p.push_back({Re(R"re(\b(accepted|rejected)\s+(tcp|udp):([a-zA-Z0-9_.\[\]:-]+):(\d+))re",
                    kCaseless),
                 Groups({1, " ", 2, ":[MASKED-DEST]:", 4})});
    p.push_back({Re(R"re(\bfrom\s+(tcp|udp):([a-zA-Z0-9_.\[\]:-]+):(\d+))re", kCaseless),
                 Groups({"from ", 1, ":[MASKED-CLIENT]:", 3})});
    p.push_back(
        {Re(R"re(\b(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}|\[[0-9a-fA-F:]+\]):(\d+)\s+(accepted|rejected)\b)re",
            kCaseless),
         Groups({"[MASKED-CLIENT]:", 2, " ", 3})});
    p.push_back(
        {Re(R"re(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)re",
            kExact),
         Fixed("[MASKED-UUID]")});
    p.push_back({Re(R"re((Authorization|Proxy-Authorization)\s*:\s*(Bearer|Basic)\s+\S+)re",
                    kCaseless),
                 Groups({1, ": ", 2, " [MASKED-AUTH]"})});
    p.push_back({Re(R"re(\bBearer\s+[A-Za-z0-9_.+/=-]{16,}\b)re", kCaseless),
                 Fixed("Bearer [MASKED-TOKEN]")});
    p.push_back(
        {Re(R"re("(password|obfs-password|pass|secret|token|private_key|privateKey|pubkey|publicKey|short_id|shortId|psk|auth|authorization|access_token|refresh_token|pre_shared_key|preshared_key|hwid|machineguid|machine_guid|device_id|deviceId)"\s*:\s*"(?:[^"\\]++|\\.)*+")re",
            kCaseless),
         Groups({"\"", 1, R"(": "[MASKED]")"})});
    p.push_back(
        {Re(R"re("(password|obfs-password|pass|secret|token|private_key|privateKey|pubkey|publicKey|short_id|shortId|psk|auth|authorization|access_token|refresh_token|pre_shared_key|preshared_key|hwid|machineguid|machine_guid|device_id|deviceId)"\s*:\s*\[[^\]]*\])re",
            kCaseless),
         Groups({"\"", 1, R"(": ["[MASKED]"])"})});
    p.push_back(
        {Re(R"re(\b(password|secret|token|key|pbk|private_key|privateKey|public_key|publicKey|psk|host_token|hwid|x-hwid|machineguid|machine_guid|device_id|deviceId)\s*[:=]\s*(?!\[MASKED)("[^"]+"|[^\s,;]+))re",
            kCaseless),
         Groups({1, "=[MASKED]"})});
    // 32-byte keys in Base64.
    p.push_back({Re(R"re((?<![A-Za-z0-9+/])[A-Za-z0-9+/]{43}=(?![A-Za-z0-9+/]))re", kExact),
                 Fixed("[MASKED-KEY]")});
    p.push_back({Re(R"re(\b(token|secret|auth|hwid)[-_a-z0-9]*\s*[:=]\s*([0-9a-fA-F]{32,64})\b)re",
                    kCaseless),
                 Groups({1, "=[MASKED-TOKEN]"})});
    // Bracketed IPv6 (no address check), loopback and unspecified kept.
    p.push_back({Re(R"re(\[(?!(?:::1|::)\])[0-9a-fA-F:]{4,39}\])re", kExact),
                 Fixed("[MASKED-IPV6]")});
    p.push_back({BareIpv6(), [](const QRegularExpressionMatch& m) {
                   const QString found = m.captured(0);
                   if (found == QLatin1String("::1") || found == QLatin1String("::") ||
                       !ParsesAsAddress(found)) {
                     return found;
                   }
                   return QStringLiteral("[MASKED-IPV6]");
                 }});
    p.push_back(
        {Re(R"re((?<![\d.])(?!(?:127\.0\.0\.1|0\.0\.0\.0)\b)(?:(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])\.){3}(?:25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])(?![\d.]))re",
            kExact),
         Fixed("[MASKED-IP]")});
    return p;
  }();
  return kPasses;
}

bool IsWordChar(QChar c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
         c == u'_';
}
bool IsLabelChar(QChar c) { return IsWordChar(c) || c == u'-'; }

// Host names under common top-level domains: one or more labels of letters, digits, "_" and "-",
// each followed by a dot, then one of the names below, from a word boundary to a word boundary,
// the most labels that still end in one of them. Names the text starts with at "localhost",
// "127.0.0.1" or "0.0.0.0" stay, and so do source locations of QML stack frames (a name right
// after "qrc:" or "file:").
//
// A scan, not an expression: where a host name may end depends only on the dots after it, so
// each dot's longest ending is found once, from the right; a run like "a.a.a.…" costs linear time
// where an expression's backtracking costs the square of its length.
QString MaskDomains(const QString& text) {
  static constexpr std::u16string_view kTopLevel[] = {
      u"com",  u"ru",   u"org", u"net",    u"io",  u"me",    u"info", u"biz", u"app", u"dev",
      u"link", u"site", u"top", u"online", u"xyz", u"cloud", u"co",   u"uk",  u"de",  u"nl"};
  const qsizetype n = text.size();
  const QStringView view(text);
  auto word = [&](qsizetype i) { return i >= 0 && i < n && IsWordChar(text[i]); };
  // Where the top-level name at `at` ends, or -1.
  auto top_level_end = [&](qsizetype at) -> qsizetype {
    for (std::u16string_view name : kTopLevel) {
      const auto size = static_cast<qsizetype>(name.size());
      if (at + size <= n && !word(at + size) &&
          view.mid(at, size).compare(QStringView(name), Qt::CaseInsensitive) == 0) {
        return at + size;
      }
    }
    return -1;
  };
  // The end of the run of label characters from each place.
  std::vector<qsizetype> run_end(static_cast<size_t>(n) + 1, n);
  for (qsizetype i = n - 1; i >= 0; --i) {
    run_end[static_cast<size_t>(i)] =
        IsLabelChar(text[i]) ? run_end[static_cast<size_t>(i) + 1] : i;
  }
  // For a dot: the end of the longest "label.label.….top-level" after it, or -1.
  std::vector<qsizetype> after_dot(static_cast<size_t>(n) + 1, -1);
  for (qsizetype d = n - 1; d >= 0; --d) {
    if (text[d] != u'.') continue;
    const qsizetype next = d + 1;
    const qsizetype label_end = run_end[static_cast<size_t>(next)];
    qsizetype end = -1;
    if (label_end > next && label_end < n && text[label_end] == u'.') {
      end = after_dot[static_cast<size_t>(label_end)];
    }
    after_dot[static_cast<size_t>(d)] = end >= 0 ? end : top_level_end(next);
  }
  auto starts_with = [&](qsizetype at, QLatin1StringView what) {
    return at >= 0 && view.mid(at).startsWith(what, Qt::CaseInsensitive);
  };
  QString out;
  qsizetype copied = 0;
  for (qsizetype p = 0; p < n; ++p) {
    if (!IsLabelChar(text[p]) || word(p - 1) == word(p)) continue;  // a word boundary
    const qsizetype label_end = run_end[static_cast<size_t>(p)];
    if (label_end >= n || text[label_end] != u'.') continue;
    const qsizetype end = after_dot[static_cast<size_t>(label_end)];
    if (end < 0) continue;
    if (starts_with(p - 4, QLatin1StringView("qrc:")) ||
        starts_with(p - 5, QLatin1StringView("file:"))) {
      continue;
    }
    bool reserved = false;
    for (QLatin1StringView name : {QLatin1StringView("localhost"), QLatin1StringView("127.0.0.1"),
                                   QLatin1StringView("0.0.0.0")}) {
      reserved = reserved || (starts_with(p, name) && !word(p + name.size()));
    }
    if (reserved) continue;
    out += view.mid(copied, p - copied);
    out += QLatin1StringView("[MASKED-DOMAIN]");
    copied = end;
    p = end - 1;
  }
  if (copied == 0) return text;
  out += view.mid(copied);
  return out;
}

const std::vector<Pass>& CrashPasses() {
  static const std::vector<Pass> kPasses = [] {
    std::vector<Pass> p;
    p.push_back({Re(R"re(\bhttps?://[^\s<>"']+)re", kCaseless), Fixed("[MASKED-URL]")});
    p.push_back({Re(R"re(\b[\w.+-]+@[\w.-]+\.[A-Za-z]{2,}\b)re", kExact),
                 Fixed("[MASKED-EMAIL]")});
    // Every IPv6 address, loopback and unspecified included.
    p.push_back({BareIpv6(), [](const QRegularExpressionMatch& m) {
                   const QString found = m.captured(0);
                   return ParsesAsAddress(found) ? QStringLiteral("[MASKED-IPV6]") : found;
                 }});
    p.push_back({Re(R"re([a-zA-Z]:[/\\](?:Users|Documents and Settings)[/\\][^/\\\r\n]+)re",
                    kCaseless),
                 Fixed("[USER_DIR]")});
    p.push_back({Re(R"re(/(?:home|Users)/[^/\s]+)re", kCaseless), Fixed("/[USER_DIR]")});
    p.push_back({Re(R"re(/data/(?:user/\d+|data)/[^/\s]+)re", kCaseless), Fixed("[APP_DIR]")});
    p.push_back({QRegularExpression(), {}, MaskDomains});
    return p;
  }();
  return kPasses;
}

QString Apply(QString text, const std::vector<Pass>& passes) {
  for (const Pass& pass : passes) {
    text = pass.scan ? pass.scan(text) : ReplaceAll(text, pass.pattern, pass.replace);
  }
  return text;
}

}  // namespace

QString LogSanitizer::sanitize(const QString& text) {
  if (text.isEmpty()) return text;
  return Apply(WellFormed(text), LogPasses());
}

QString LogSanitizer::sanitizeCrashReport(const QString& text) {
  if (text.isEmpty()) return text;
  return Apply(sanitize(text), CrashPasses());
}

}  // namespace vantora::ui::support
