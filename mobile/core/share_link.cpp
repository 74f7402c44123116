// MobileNode::fromUri: share links of the subscription's plain-text form. A link is split as
// "scheme://userinfo@host:port/path?query#fragment"; only the parts a node needs are kept.
#include <charconv>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/utf8.h"
#include "mobile/core/model.h"

namespace vantora::mobile {
namespace {

// An absent user or port is kept apart from an empty or zero one: "@h" has an empty user and "h"
// has none, and "h:0" has port 0 where "h" takes the default later.
struct ShareLink {
  std::string scheme;  // lower case
  std::optional<std::string> user;  // as written
  std::string host;                 // lower case, without brackets
  std::optional<int> port;
  // A list and not a map: repeated names stay in the order of the link, and Param takes the first.
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::string fragment;                                    // decoded
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Lower-casing lets one range serve both cases, so 'C' and 'c' both give 12. Anything else ends
  // in -1, which the caller tests.
  c = strings::AsciiToLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Percent escapes decoded ("+" as a space in query components); nothing for a broken escape
// or for escapes that do not decode to well-formed UTF-8 text (names and parameters become
// texts of the node's configuration, which hold text only).
std::optional<std::string> PercentDecode(std::string_view text, bool plus_is_space) {
  std::string out;
  // Decoding never lengthens the text, so one reservation is enough.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must exist: in "%4" the index 0 + 2 reaches the size 2, and the text is
      // refused.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example "%C3" gives 12 * 16 + 3 = 195, one byte of a longer character.
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own step passes the percent sign.
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked only at the end, since a character such as %D0%A3 is not complete after its first
  // escape.
  if (!strings::IsValidUtf8(out)) return std::nullopt;
  return out;
}

bool ValidScheme(std::string_view scheme) {
  // The cast is needed because isalpha is undefined for negative char values. The first character
  // must be a letter, so "2x" is no scheme.
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Cuts the link from the outside in: scheme, fragment, query, path, user and at last host and
// port. Each cut shortens what the next one searches, so the order decides which part a separator
// belongs to. A failure at any step gives the same kInvalidShareLink error.
Result<ShareLink> ParseShareLink(std::string_view raw) {
  const Error invalid(kInvalidShareLink);
  std::string_view text = strings::TrimAsciiWhitespace(raw);
  // Raw bytes are checked here because the host and the scheme do not pass through PercentDecode.
  if (!strings::IsValidUtf8(text)) return invalid;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return invalid;
  }
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || !ValidScheme(text.substr(0, sep))) return invalid;
  ShareLink link;
  link.scheme = strings::AsciiLower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes first, because a name may hold any of the other separators: in "h#a?b" the
  // question mark belongs to the name.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    auto fragment = PercentDecode(rest.substr(hash + 1), false);
    if (!fragment) return invalid;
    link.fragment = std::move(*fragment);
    rest = rest.substr(0, hash);
  }
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  // The path is dropped. Without a slash find gives npos, and substr then takes the whole rest.
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last "@" separates the user, so "a@b@h" has the user "a@b" and the host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    // Decoded only to refuse broken escapes; the text itself is kept as written.
    if (!PercentDecode(user, false)) return invalid;
    link.user = std::string(user);
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority, port;
  // Brackets keep the colons of an IPv6 address from being taken for the port's: "[::1]:443" gives
  // the host "::1" and the port 443.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return invalid;
  link.host = strings::AsciiLower(host);
  // A colon with nothing after it counts as no port.
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so the end is compared to refuse
    // "44x"; the range test refuses 99999.
    if (ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
      return invalid;
    }
    link.port = value;
  }
  size_t start = 0;
  // start may equal the size after a trailing "&"; the pair is then empty and is skipped. An empty
  // query does not enter the loop.
  while (start <= query.size() && !query.empty()) {
    size_t amp = query.find('&', start);
    std::string_view pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    if (!pair.empty()) {
      // A pair without "=" is a name with an empty value: "a&b=1+2" gives "a" with "" and "b" with
      // "1 2".
      size_t eq = pair.find('=');
      auto key = PercentDecode(pair.substr(0, eq), true);
      auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                                : PercentDecode(pair.substr(eq + 1), true);
      if (!key || !value) return invalid;
      link.query.emplace_back(std::move(*key), std::move(*value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return link;
}

// The first match wins, and names are compared with their case. "sni=" gives an empty text, which
// is not the same as nothing.
std::optional<std::string> Param(const ShareLink& link, std::string_view name) {
  for (const auto& [key, value] : link.query) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

// Turns one link into a node together with the Xray outbound that runs it. Both are filled from
// the same parsed values, so the node's server, port and network agree with its outbound.
Result<MobileNode> MobileNode::fromUri(std::string_view raw) {
  auto parsed = ParseShareLink(raw);
  if (!parsed) return parsed.error();
  const ShareLink& link = *parsed;
  MobileNode node;
  node.protocol = MobileProtocolFromString(link.scheme);
  const bool hysteria = node.protocol == MobileProtocol::hysteria2;
  node.name = link.fragment.empty() ? link.scheme + "-" + link.host : link.fragment;
  node.id = node.name;
  node.server = link.host;
  node.port = link.port.value_or(443);
  // The network and the outbound protocol follow the node's protocol, not the scheme's
  // spelling: a "hy2://" link must give an outbound the engine runs as Hysteria over QUIC.
  std::string network = strings::AsciiLower(Param(link, "type").value_or(hysteria ? "quic" : "tcp"));
  std::optional<std::string> security;
  // An explicit security wins; otherwise an sni parameter, even an empty one, means tls. With
  // neither the value stays unset.
  if (auto value = Param(link, "security")) {
    security = strings::AsciiLower(*value);
  } else if (Param(link, "sni")) {
    security = "tls";
  }
  switch (node.protocol) {
    case MobileProtocol::hysteria2:
      node.role = MobileNodeRole::primary;
      node.priority = 100;
      break;
    case MobileProtocol::vless:
      node.role = MobileNodeRole::backup;
      // For example a vless link with type=XHTTP gets 50, as the network is already in lower case,
      // and one without a type runs over tcp and gets 40.
      node.priority = network == "xhttp" ? 50 : 40;
      break;
    default:
      node.role = MobileNodeRole::standby;
      node.priority = 10;
  }
  Json outbound = Json::object();
  outbound["tag"] = node.name;
  outbound["protocol"] = hysteria ? std::string("hysteria") : link.scheme;
  outbound["settings"] = Json::object();
  outbound["streamSettings"] = Json{{"network", network}};
  if (hysteria) {
    Json settings = {{"version", 2}, {"address", link.host}, {"port", node.port}};
    // Without user information the member is left out, not written as an empty text.
    if (link.user) settings["auth"] = *link.user;
    outbound["settings"] = std::move(settings);
  } else if (node.protocol == MobileProtocol::vless) {
    // An id is written even when the link has no user; it is then empty.
    Json user = {{"id", link.user.value_or("")},
                 {"encryption", Param(link, "encryption").value_or("none")}};
    Json server = {{"address", link.host}, {"port", node.port}, {"users", Json::array({user})}};
    outbound["settings"] = Json{{"vnext", Json::array({server})}};
    // Added after the network member, an order the tests compare.
    if (security) {
      outbound["streamSettings"]["security"] = *security;
      if (*security == "reality") {
        // Missing parameters become empty texts, except the fingerprint, which falls back to
        // "chrome".
        outbound["streamSettings"]["realitySettings"] =
            Json{{"serverName", Param(link, "sni").value_or("")},
                 {"publicKey", Param(link, "pbk").value_or("")},
                 {"shortId", Param(link, "sid").value_or("")},
                 {"fingerprint", Param(link, "fp").value_or("chrome")}};
      }
    }
  }
  node.transport = network;
  node.security = security;
  // The outbound is moved from here, so changes to it must come before this line.
  node.rawOutbound = ShareJson(std::move(outbound));
  return node;
}

}  // namespace vantora::mobile
