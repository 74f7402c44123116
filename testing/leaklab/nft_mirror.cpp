/*
 * Translates a dump of WFP filters into the text of one nftables table meant to decide real
 * packets as the classifier would. CompileMirror groups the enabled filters by hook and sublayer,
 * sorts them into the order of decision, and lets FilterRules write each one as rules in its
 * sublayer's chain. FilterRules gets the match text from ConditionTerms, which hands each
 * condition to a helper for its field. Alternatives for one field become separate rules, while
 * different fields are joined within a rule. What cannot be expressed is returned as an error
 * naming the filter, and no ruleset is produced. Nothing is kept between calls.
 */
#include "testing/leaklab/nft_mirror.h"

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "client/runtime/internal/strings/utf16.h"
#include "client/runtime/platform/filesec/sddl.h"

namespace vantora::testing::leaklab {
namespace {

using platform::WfpCondition;
using platform::WfpField;
using platform::WfpFilter;
using platform::WfpGuid;
using platform::WfpMatch;

enum class Hook { kOutput, kInput };

// The hook fixes the direction of every match: outbound rules read destination address,
// destination port and oifname for the remote side, inbound rules read the source and iifname.
struct Layer {
  Hook hook;
  bool v6;
};

std::optional<Layer> LayerOf(const WfpGuid& key) {
  if (key == platform::kWfpLayerAleAuthConnectV4) return Layer{Hook::kOutput, false};
  if (key == platform::kWfpLayerAleAuthConnectV6) return Layer{Hook::kOutput, true};
  if (key == platform::kWfpLayerAleAuthRecvAcceptV4) return Layer{Hook::kInput, false};
  if (key == platform::kWfpLayerAleAuthRecvAcceptV6) return Layer{Hook::kInput, true};
  // CompileMirror turns this into a refusal, so an enabled filter on another layer is reported and
  // not silently left out.
  return std::nullopt;
}

// One field's alternatives: any of them holds. An empty term always holds; no term never does.
using Terms = std::vector<std::string>;

// The ports of transport headers nftables reads with `th`.
constexpr std::string_view kPortProtocols = "{ tcp, udp, udplite, sctp, dccp }";
// Terms multiply across fields: 20 remote ports and 20 remote addresses in one filter would need
// 400 rules and are refused.
constexpr size_t kMaxRulesPerFilter = 256;
constexpr std::string_view kAppIdPrefix = "\\device\\emulated";

// Every refusal goes through here, so its text carries the filter's name, key and id ahead of the
// cause.
Error Refuse(const WfpFilter& filter, const std::string& what) {
  return Error::WithText(std::string(kLabMirrorRefused),
                         "filter \"" + filter.name + "\" {" + platform::WfpGuidText(filter.key) +
                             "} id " + std::to_string(filter.id) + ": " + what);
}

std::string ConditionName(const WfpCondition& c) {
  return "condition " + std::string(platform::WfpFieldName(c.field)) + " (match " +
         std::to_string(static_cast<int>(c.match)) + ")";
}

// A numeric match on a packet field that holds 0..max, written so that values the field cannot
// hold behave as the classifier has them (an equality that can never hold, a range cut short).
Result<Terms> NumberTerms(const WfpFilter& f, const WfpCondition& c, std::string_view lhs,
                          uint64_t max) {
  const std::string l(lhs);
  const uint64_t v = c.value;
  switch (c.match) {
    case WfpMatch::kEqual:
      // With a maximum of 255, "equal 300" can never hold and gives no term, while "not equal 300"
      // below holds for every packet and gives the empty term.
      if (v > max) return Terms{};
      return Terms{l + " " + std::to_string(v)};
    case WfpMatch::kNotEqual:
      if (v > max) return Terms{""};
      return Terms{l + " != " + std::to_string(v)};
    case WfpMatch::kRange: {
      // Cuts the range to what the field can hold: 60000 to 70000 on a port becomes 60000-65535.
      // The next test then catches ranges that lie wholly above the maximum as well as reversed
      // ones; both match nothing.
      const uint64_t high = std::min(c.range_high, max);
      if (v > high) return Terms{};
      // The range covers every possible value, so no match text is needed.
      if (v == 0 && high == max) return Terms{""};
      if (v == high) return Terms{l + " " + std::to_string(v)};
      return Terms{l + " " + std::to_string(v) + "-" + std::to_string(high)};
    }
    case WfpMatch::kFlagsAllSet:
      // A required bit above the field's maximum can never be set, so the condition fails for
      // every packet. With no bits required it always holds.
      if ((v & ~max) != 0) return Terms{};
      if (v == 0) return Terms{""};
      return Terms{l + " & " + std::to_string(v) + " == " + std::to_string(v)};
    case WfpMatch::kFlagsAnySet:
      // Bits the field cannot hold are masked away first, as they are never set. If none remain,
      // "any set" never holds and "none set" below always does. For 0x1FF on an 8-bit field the
      // rule tests 255.
      if ((v & max) == 0) return Terms{};
      return Terms{l + " & " + std::to_string(v & max) + " != 0"};
    case WfpMatch::kFlagsNoneSet:
      if ((v & max) == 0) return Terms{""};
      return Terms{l + " & " + std::to_string(v & max) + " == 0"};
  }
  // Reached only for a value outside the enum, since the switch handles each named match and has
  // no default.
  return Refuse(f, ConditionName(c) + ": unknown match type");
}

// Ports exist only for the protocols `th` reads; for every other protocol the classifier sees
// port 0.
Result<Terms> PortTerms(const WfpFilter& f, const WfpCondition& c, std::string_view lhs) {
  // The first set of terms covers protocols with ports. "Equal 443" yields one term, the protocol
  // set followed by the port match; an empty term leaves the protocol set alone.
  Result<Terms> on_port = NumberTerms(f, c, lhs, 0xFFFF);
  if (!on_port) return on_port.error();
  Terms out;
  for (const std::string& t : *on_port) {
    out.push_back("meta l4proto " + std::string(kPortProtocols) + (t.empty() ? "" : " " + t));
  }
  // Port 0 satisfies a condition such as "not equal 443", so packets without ports must match too
  // and get a second term. For "equal 443" it does not, and they stay out.
  if (platform::wfp_test::WfpNumberMatches(c, 0))
    out.push_back("meta l4proto != " + std::string(kPortProtocols));
  return out;
}

// Names from the resolvers are pasted between quotes in the ruleset. A quote would end the string
// early and a trailing * would make an interface name a wildcard, so only letters, digits and a
// few signs pass.
bool SafeName(std::string_view name, bool allow_slash) {
  if (name.empty() || name.size() > 200) return false;
  return std::all_of(name.begin(), name.end(), [&](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           ch == '-' || ch == '_' || ch == '.' || (allow_slash && ch == '/');
  });
}

bool EqualOrNot(const WfpCondition& c) {
  return c.match == WfpMatch::kEqual || c.match == WfpMatch::kNotEqual;
}
// Every match type except kNotEqual comes out as equality, so callers check EqualOrNot first.
std::string Compare(const WfpCondition& c) { return c.match == WfpMatch::kNotEqual ? " != " : " "; }

Result<std::string> AppPath(const WfpFilter& f, const WfpCondition& c) {
  const std::vector<uint8_t>& blob = c.blob;
  // The size must be even and the last two bytes zero, which is the terminator. An empty blob
  // fails on the size, before its last bytes are read.
  if (blob.size() < 2 || blob.size() % 2 != 0 || blob[blob.size() - 1] != 0 ||
      blob[blob.size() - 2] != 0) {
    return Refuse(f, ConditionName(c) + ": app id is not a terminated UTF-16 path");
  }
  std::u16string wide;
  // Stops before the terminator: a blob of 6 bytes yields two units, from offsets 0 and 2. Bytes
  // are joined low first, so 0x41 0x00 becomes U+0041.
  for (size_t i = 0; i + 2 < blob.size(); i += 2) {
    wide.push_back(static_cast<char16_t>(blob[i] | (blob[i + 1] << 8)));
  }
  std::optional<std::string> path = strings::Utf16ToUtf8Exact(wide);
  if (!path || !path->starts_with(kAppIdPrefix)) {
    return Refuse(f, ConditionName(c) + ": app id names no file of this machine");
  }
  // What follows the prefix is the path handed to the cgroup resolver.
  return path->substr(kAppIdPrefix.size());
}

// nftables cannot match on an executable, so a program is recognised by the cgroup of the socket's
// owner. This holds only while each program runs in the cgroup that the resolver names for it.
Result<Terms> AppTerms(const WfpFilter& f, const WfpCondition& c, const MirrorResolvers& r) {
  if (!EqualOrNot(c)) return Refuse(f, ConditionName(c) + ": only equal or not equal");
  Result<std::string> path = AppPath(f, c);
  if (!path) return path.error();
  if (!r.app_cgroup) return Refuse(f, ConditionName(c) + ": no cgroup for " + *path);
  Result<std::string> cgroup = r.app_cgroup(*path);
  if (!cgroup) {
    return Refuse(f, ConditionName(c) + ": no cgroup for " + *path + ": " + cgroup.error().Text());
  }
  // The path must be relative and without a trailing slash, because the level below is counted
  // from its slashes.
  if (!SafeName(*cgroup, true) || cgroup->front() == '/' || cgroup->back() == '/') {
    return Refuse(f, ConditionName(c) + ": cgroup path " + *cgroup);
  }
  // The level is the depth of the cgroup named: "a/b" has one slash and is matched at level 2.
  const size_t level = 1 + std::count(cgroup->begin(), cgroup->end(), '/');
  return Terms{"socket cgroupv2 level " + std::to_string(level) + Compare(c) + "\"" + *cgroup +
               "\""};
}

Result<Terms> UserTerms(const WfpFilter& f, const WfpCondition& c, Hook hook,
                        const MirrorResolvers& r) {
  if (!EqualOrNot(c)) return Refuse(f, ConditionName(c) + ": only equal or not equal");
  // nftables reads the owner of the packet's own socket alone; a packet that arrives has none
  // yet, and the socket it is for (the listener) can be found but not its owner.
  if (hook == Hook::kInput) return Refuse(f, ConditionName(c) + ": no owner on an inbound layer");
  Result<platform::SecurityDescriptor> sd = platform::ParseSddl(c.sddl);
  // The classifier compares whole descriptors; one that grants one SID is that SID's socket.
  if (!sd || !sd->dacl || sd->dacl->is_null || sd->dacl->aces.size() != 1 ||
      sd->dacl->aces[0].type != platform::AceType::kAllow || sd->dacl->aces[0].InheritOnly()) {
    return Refuse(f, ConditionName(c) + ": descriptor " + c.sddl + " is not one allowed SID");
  }
  if (!r.uid) return Refuse(f, ConditionName(c) + ": no uid for " + c.sddl);
  Result<uint32_t> uid = r.uid(sd->dacl->aces[0].sid);
  // An unknown account is refused and not treated as "never matches": for a not-equal condition
  // that would reverse the meaning.
  if (!uid) return Refuse(f, ConditionName(c) + ": no uid for " + c.sddl);
  return Terms{"meta skuid" + Compare(c) + std::to_string(*uid)};
}

Result<Terms> InterfaceTerms(const WfpFilter& f, const WfpCondition& c, Hook hook,
                             const MirrorResolvers& r) {
  if (!EqualOrNot(c)) return Refuse(f, ConditionName(c) + ": only equal or not equal");
  // A packet that arrives here has no next hop, whereas its local interface is the link it came in
  // on.
  if (hook == Hook::kInput && c.field == WfpField::kNextHopInterface) {
    return Refuse(f, ConditionName(c) + ": no next hop on an inbound layer");
  }
  if (!r.interface_name) return Refuse(f, ConditionName(c) + ": no link for the LUID");
  Result<std::string> name = r.interface_name(c.value);
  // Linux interface names have at most 15 characters, so a longer one could not match any link.
  if (!name || !SafeName(*name, false) || name->size() > 15) {
    return Refuse(f, ConditionName(c) + ": no link for LUID " + std::to_string(c.value));
  }
  // On output both interface fields become oifname. A filter that names two different links for
  // them yields a rule that matches nothing.
  return Terms{std::string(hook == Hook::kOutput ? "oifname" : "iifname") + Compare(c) + "\"" +
               *name + "\""};
}

Result<Terms> ConditionTerms(const WfpFilter& f, const WfpCondition& c, const Layer& layer,
                             const MirrorResolvers& r) {
  const bool out = layer.hook == Hook::kOutput;
  switch (c.field) {
    case WfpField::kFlags: {
      // Only the loopback bit is known to the classifier: the flags are 1 or 0.
      const std::string lo = out ? "oifname \"lo\"" : "iifname \"lo\"";
      // Tries the condition on both possible flag values. "Loopback bit not set" fails for 1 and
      // holds for 0, which gives oifname != "lo". If both hold there is nothing to test; if
      // neither does, the filter can never match.
      const bool on =
          platform::wfp_test::WfpNumberMatches(c, platform::kWfpConditionFlagIsLoopback);
      const bool off = platform::wfp_test::WfpNumberMatches(c, 0);
      if (on && off) return Terms{""};
      if (on) return Terms{lo};
      if (off) return Terms{(out ? "oifname != \"lo\"" : "iifname != \"lo\"")};
      return Terms{};
    }
    case WfpField::kRemoteAddress: {
      if (!c.address) return Refuse(f, ConditionName(c) + ": no address");
      if (!EqualOrNot(c)) return Refuse(f, ConditionName(c) + ": only equal or not equal");
      // A prefix of the wrong family is refused even for a not-equal match, so no meaning has to
      // be invented for it.
      if ((c.address->family() == netaddr::Family::kIPv6) != layer.v6) {
        return Refuse(f, ConditionName(c) + ": " + c.address->ToString() +
                             " is of the other family than the layer");
      }
      const std::string lhs = std::string(layer.v6 ? "ip6 " : "ip ") + (out ? "daddr" : "saddr");
      return Terms{lhs + Compare(c) + c.address->Masked().ToString()};
    }
    case WfpField::kRemotePort:
      // The remote port is the destination on the way out and the source on the way in; the local
      // port is the other way round.
      return PortTerms(f, c, out ? "th dport" : "th sport");
    case WfpField::kLocalPort:
      return PortTerms(f, c, out ? "th sport" : "th dport");
    case WfpField::kProtocol:
      return NumberTerms(f, c, "meta l4proto", 0xFF);
    case WfpField::kAppId:
      return AppTerms(f, c, r);
    case WfpField::kUserId:
      return UserTerms(f, c, layer.hook, r);
    case WfpField::kLocalInterface:
    case WfpField::kNextHopInterface:
      return InterfaceTerms(f, c, layer.hook, r);
  }
  return Refuse(f, ConditionName(c) + ": unknown field");
}

// The filter's rules in its sublayer chain, in order; none when its conditions can never hold.
Result<std::vector<std::string>> FilterRules(const WfpFilter& f, const Layer& layer,
                                             const MirrorResolvers& r) {
  std::string verdict;
  if (f.action == platform::kWfpActionBlock) {
    // goto does not come back, so the shared block chain gives the final verdict. Inbound packets
    // are dropped without an answer, which a remote client sees as silence.
    verdict = layer.hook == Hook::kOutput ? "goto block" : "drop";
  } else if (f.action == platform::kWfpActionPermit) {
    // A permit with this flag is final for the hook. Without it, return only leaves the sublayer's
    // chain, and the base chain jumps on to lighter sublayers that may still block.
    verdict = (f.flags & platform::kWfpFlagClearActionRight) != 0 ? "accept" : "return";
  } else {
    return Refuse(f, "action " + std::to_string(f.action) + " is a callout");
  }
  std::map<WfpField, Terms> fields;
  for (const WfpCondition& c : f.conditions) {
    Result<Terms> terms = ConditionTerms(f, c, layer, r);
    if (!terms) return terms.error();
    // The entry is created even when the condition gave no terms. A field left with no alternative
    // then empties the rule list below, so the filter matches nothing; without the entry it would
    // match too much.
    Terms& any = fields[c.field];
    any.insert(any.end(), terms->begin(), terms->end());
  }
  // Chains of both families share one inet table, so each rule starts with its family. A filter
  // without conditions consists of just this match and its verdict.
  std::vector<std::string> rules{std::string("meta nfproto ") + (layer.v6 ? "ipv6" : "ipv4")};
  // Builds every combination: two ports and three addresses give six rules, any one of which
  // applies the verdict. An empty term leaves the rule as it is.
  for (const auto& [field, terms] : fields) {
    std::vector<std::string> next;
    for (const std::string& rule : rules) {
      for (const std::string& term : terms) {
        next.push_back(term.empty() ? rule : rule + " " + term);
      }
    }
    // Checked after each field, before the next one multiplies the list again.
    if (next.size() > kMaxRulesPerFilter) {
      return Refuse(f, "more than " + std::to_string(kMaxRulesPerFilter) + " rules");
    }
    rules = std::move(next);
  }
  for (std::string& rule : rules) {
    rule += " counter " + verdict + " comment \"filter " + std::to_string(f.id) + "\"";
  }
  return rules;
}

// Holds pointers into the dump's filters, so it must not outlive the dump passed to CompileMirror.
struct SublayerChain {
  uint16_t weight = 0;
  WfpGuid key{};
  std::vector<const WfpFilter*> filters;
};

}  // namespace

Result<std::string> CompileMirror(const platform::wfp_test::WfpDump& dump,
                                  const MirrorResolvers& resolvers) {
  std::map<WfpGuid, uint16_t> weights;
  for (const auto& s : dump.sublayers) weights[s.key] = s.weight;
  std::map<std::pair<Hook, WfpGuid>, SublayerChain> chains;
  for (const WfpFilter& f : dump.filters) {
    // Tested before the layer, so a disabled filter on a layer without a hook does not cause a
    // refusal.
    if ((f.flags & platform::kWfpFlagDisabled) != 0) continue;  // decides nothing
    std::optional<Layer> layer = LayerOf(f.layer);
    if (!layer) return Refuse(f, "layer " + platform::WfpGuidText(f.layer) + " has no hook");
    // The IPv4 and IPv6 layers of one hook share a chain per sublayer; the family match at the
    // start of each rule keeps them apart.
    SublayerChain& chain = chains[{layer->hook, f.sublayer}];
    auto w = weights.find(f.sublayer);
    // A sublayer missing from the dump's list counts as weight 0 and so runs after those with a
    // positive weight.
    chain.weight = w == weights.end() ? 0 : w->second;
    chain.key = f.sublayer;
    chain.filters.push_back(&f);
  }

  // A blocked TCP connect fails at once, as the platform fails it, instead of retrying its SYN
  // into the void: the sender gets an administratively prohibited error. Every other blocked
  // packet is dropped, which a local sender sees as EPERM; inbound ones are dropped silently.
  std::ostringstream body;
  body << "  chain block {\n    meta l4proto tcp reject with icmpx type admin-prohibited\n"
          "    drop\n  }\n";
  for (Hook hook : {Hook::kOutput, Hook::kInput}) {
    std::vector<SublayerChain*> order;
    for (auto& [key, chain] : chains) {
      if (key.first == hook) order.push_back(&chain);
    }
    // Heavier sublayers decide first. Equal weights keep the map's key order, so the same dump
    // gives the same text.
    std::stable_sort(
        order.begin(), order.end(),
        [](const SublayerChain* a, const SublayerChain* b) { return a->weight > b->weight; });
    const std::string prefix = hook == Hook::kOutput ? "out" : "in";
    std::ostringstream base;
    // Packets that no filter decides pass, and a hook without filters still gets its chain.
    base << "  chain " << prefix << " {\n"
         << "    type filter hook " << (hook == Hook::kOutput ? "output" : "input")
         << " priority 0; policy accept;\n";
    // A flow is decided by its first packet's layer: what this host opens by the connect layers
    // (every packet it sends in that flow), what another host opens by the accept layers.
    base << (hook == Hook::kOutput ? "    ct direction reply accept\n"
                                   : "    ct state established,related accept\n");
    for (size_t i = 0; i < order.size(); ++i) {
      SublayerChain& chain = *order[i];
      // The first rule that matches ends the sublayer's chain, so this order is the decision:
      // higher effective weight first, and on a tie the lower id.
      std::stable_sort(chain.filters.begin(), chain.filters.end(),
                       [](const WfpFilter* a, const WfpFilter* b) {
                         if (a->effective_weight != b->effective_weight) {
                           return a->effective_weight > b->effective_weight;
                         }
                         return a->id < b->id;
                       });
      const std::string name = prefix + "_" + std::to_string(i);
      body << "  chain " << name << " {\n    comment \"sublayer "
           << platform::WfpGuidText(chain.key) << " weight " << chain.weight << "\"\n";
      for (const WfpFilter* f : chain.filters) {
        // The layer can be dereferenced because the first loop refused every filter whose layer
        // has none.
        Result<std::vector<std::string>> rules = FilterRules(*f, *LayerOf(f->layer), resolvers);
        if (!rules) return rules.error();
        for (const std::string& rule : *rules) body << "    " << rule << "\n";
      }
      body << "  }\n";
      // Jumps are written in the order of the sorted sublayers, so out_0 is the heaviest one on
      // the output hook.
      base << "    jump " << name << "\n";
    }
    base << "  }\n";
    body << base.str();
  }
  const std::string table = "inet " + std::string(kMirrorTable);
  // The empty declaration makes sure the table exists, so the delete does not fail on first use.
  // Loaded as one nft file, delete and new definition take effect together, with no moment in
  // which the rules are missing.
  return "table " + table + " {}\ndelete table " + table + "\ntable " + table + " {\n" +
         body.str() + "}\n";
}

}  // namespace vantora::testing::leaklab
