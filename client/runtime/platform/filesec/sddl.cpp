/*
 * Converts security descriptors between SDDL text and the model. Parsing goes from ParseSddl,
 * which cuts the text into components, to ParseDacl for flags and entries, and on to ParseAce and
 * its field parsers; the first failure ends the whole parse. Writing walks the model in a fixed
 * order, so differently spelled inputs with the same meaning come out as the same text. Both
 * directions share the constant name tables, where the order of rows decides which name is written
 * and in what sequence.
 */
#include "client/runtime/platform/filesec/sddl.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform {
namespace {

// The first argument is the complete SDDL text, not the failing part, which is why the parsers
// hand it down as all. Only its first 200 characters are quoted, so a huge input does not make a
// huge message.
Error Bad(std::string_view text, std::string_view why) {
  std::string shown(text.substr(0, 200));
  return Error::Win(win::kErrorInvalidParameter,
                    "invalid SDDL \"" + shown + "\": " + std::string(why));
}

struct NamedSid {
  std::string_view name;
  std::string_view sid;
};

// Searched by name when parsing and by SID text when writing, so a SID has to be spelled exactly
// as Sid::ToString() spells it, or it will no longer be shortened to its name.
constexpr NamedSid kNamedSids[] = {
    {"SY", "S-1-5-18"},     {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"},
    {"PU", "S-1-5-32-547"}, {"AO", "S-1-5-32-548"}, {"SO", "S-1-5-32-549"}, {"BO", "S-1-5-32-551"},
    {"WD", "S-1-1-0"},      {"AU", "S-1-5-11"},     {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},
    {"OW", "S-1-3-4"},      {"LS", "S-1-5-19"},     {"NS", "S-1-5-20"},     {"AN", "S-1-5-7"},
    {"IU", "S-1-5-4"},      {"SU", "S-1-5-6"},      {"NU", "S-1-5-2"},      {"RC", "S-1-5-12"},
    {"PS", "S-1-5-10"},     {"WR", "S-1-5-33"},     {"AC", "S-1-15-2-1"},
};

// Names are unique only within one kind of field: "WD" is a right here but a SID in kNamedSids,
// and the field's position in the entry decides which table is searched.
struct NamedRight {
  std::string_view name;
  uint32_t mask;
};

// Whole-mask names, tried first when writing.
constexpr NamedRight kWholeRights[] = {
    {"FA", kFileAllAccess},    {"FR", kFileGenericRead},
    {"FW", kFileGenericWrite}, {"FX", kFileGenericExecute},
    {"GA", kGenericAll},       {"GR", kGenericRead},
    {"GW", kGenericWrite},     {"GX", kGenericExecute},
    {"KA", 0xF003F},           {"KR", 0x20019},
    {"KW", 0x20006},
};

// Single-bit names, in the order they are written.
constexpr NamedRight kBitRights[] = {
    {"GA", kGenericAll}, {"GR", kGenericRead}, {"GW", kGenericWrite}, {"GX", kGenericExecute},
    {"RC", 0x20000},     {"SD", 0x10000},      {"WD", 0x40000},       {"WO", 0x80000},
    {"CC", 0x1},         {"DC", 0x2},          {"LC", 0x4},           {"SW", 0x8},
    {"RP", 0x10},        {"WP", 0x20},         {"DT", 0x40},          {"LO", 0x80},
    {"CR", 0x100},
};

struct NamedFlag {
  std::string_view name;
  uint8_t flag;
};

// Flags are written in this order whatever order they were read in, so "CIOI" comes back as
// "OICI".
constexpr NamedFlag kAceFlags[] = {
    {"OI", kAceObjectInherit}, {"CI", kAceContainerInherit}, {"NP", kAceNoPropagate},
    {"IO", kAceInheritOnly},   {"ID", kAceInherited},
};

// GA, GR, GW and GX stand in both tables with equal masks, so the order of the two searches does
// not change the result.
std::optional<uint32_t> RightByName(std::string_view token) {
  for (const NamedRight& r : kWholeRights) {
    if (r.name == token) return r.mask;
  }
  for (const NamedRight& r : kBitRights) {
    if (r.name == token) return r.mask;
  }
  // KX is accepted with the same mask as KR. It is left out of the tables, and such a mask is
  // written as KR.
  if (token == "KX") return 0x20019;
  return std::nullopt;
}

// Takes either a hexadecimal mask or a run of two-letter names. "0x" without digits is too short
// for the first form, so it is looked up as a name and refused there.
Result<uint32_t> ParseRights(std::string_view all, std::string_view text) {
  if (text.empty()) return Bad(all, "empty access rights");
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t value = 0;
    for (char c : text.substr(2)) {
      int digit = (c >= '0' && c <= '9')   ? c - '0'
                  : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                  : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                           : -1;
      if (digit < 0) return Bad(all, "bad hexadecimal access mask");
      value = value * 16 + static_cast<uint64_t>(digit);
      // Checked after every digit, so value is at most 0xFFFFFFFF before the next multiplication
      // and the 64-bit number cannot wrap, however long the text is.
      if (value > 0xFFFFFFFFu) return Bad(all, "access mask out of range");
    }
    return static_cast<uint32_t>(value);
  }
  // With an even length, each substr below yields a full pair.
  if (text.size() % 2 != 0) return Bad(all, "bad access rights");
  uint32_t mask = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::optional<uint32_t> bits = RightByName(text.substr(i, 2));
    if (!bits) {
      return Bad(all, "unknown access right \"" + std::string(text.substr(i, 2)) + "\"");
    }
    // Rights are combined as bits, so "GRGX" gives 0x80000000 | 0x20000000 = 0xA0000000 and naming
    // a right twice changes nothing.
    mask |= *bits;
  }
  return mask;
}

// Prefers one name for the whole mask, then a list of single-bit names, then hexadecimal. FR and
// FX together make 0x1200a9, which is no whole name, and its bit 0x100000 has no name of its own,
// so it is written as "0x1200a9".
std::string FormatRights(uint32_t mask) {
  for (const NamedRight& r : kWholeRights) {
    if (r.mask == mask) return std::string(r.name);
  }
  std::string out;
  // Holds the bits not yet covered by a name; if some remain at the end, the collected names would
  // lose rights and are dropped.
  uint32_t left = mask;
  for (const NamedRight& r : kBitRights) {
    if (mask & r.mask) {
      out += r.name;
      left &= ~r.mask;
    }
  }
  // A zero mask also leaves nothing over, but its list of names is empty, and ParseRights refuses
  // an empty field. It is therefore written as "0x0".
  if (mask != 0 && left == 0) return out;
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", mask);
  return buf;
}

// An empty field is valid and means no flags, unlike an empty rights field. A flag given twice is
// refused rather than merged.
Result<uint8_t> ParseAceFlags(std::string_view all, std::string_view text) {
  if (text.size() % 2 != 0) return Bad(all, "bad entry flags");
  uint8_t flags = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string_view token = text.substr(i, 2);
    bool found = false;
    for (const NamedFlag& f : kAceFlags) {
      if (f.name == token) {
        if (flags & f.flag) return Bad(all, "repeated entry flag");
        flags |= f.flag;
        found = true;
      }
    }
    if (!found) return Bad(all, "unsupported entry flag \"" + std::string(token) + "\"");
  }
  return flags;
}

// Expects the text between the parentheses: type, flags, rights, two object fields and the SID, as
// in "A;OICI;FA;;;SY".
Result<Ace> ParseAce(std::string_view all, std::string_view body) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t semi = body.find(';', start);
    // The field is stored before the end is tested, so the text after the last semicolon counts
    // too, even when it is empty.
    fields.push_back(body.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // Has to come before the fields are indexed below, since an entry with fewer semicolons gives a
  // shorter vector.
  if (fields.size() != 6) return Bad(all, "an entry has six fields");
  Ace ace;
  if (fields[0] == "A") {
    ace.type = AceType::kAllow;
  } else if (fields[0] == "D") {
    ace.type = AceType::kDeny;
  } else {
    return Bad(all, "unsupported entry type \"" + std::string(fields[0]) + "\"");
  }
  Result<uint8_t> flags = ParseAceFlags(all, fields[1]);
  if (!flags) return flags.error();
  ace.flags = *flags;
  Result<uint32_t> mask = ParseRights(all, fields[2]);
  if (!mask) return mask.error();
  ace.mask = *mask;
  if (!fields[3].empty() || !fields[4].empty()) return Bad(all, "object entries are not supported");
  Result<Sid> sid = ParseSddlSid(fields[5]);
  // ParseSddlSid reports its own invalid SID code. A new error is made here so that a bad SID
  // inside an entry fails with the same code as other malformed SDDL.
  if (!sid) return Bad(all, "bad SID \"" + std::string(fields[5]) + "\"");
  ace.sid = std::move(*sid);
  return ace;
}

Result<Dacl> ParseDacl(std::string_view all, std::string_view text) {
  Dacl dacl;
  size_t pos = 0;
  // Flags may come in any order, each at most once. A second "P" fails its condition, matches no
  // other branch and ends in the error.
  while (pos < text.size() && text[pos] != '(') {
    std::string_view rest = text.substr(pos);
    if (rest.starts_with("NO_ACCESS_CONTROL") && !dacl.is_null) {
      dacl.is_null = true;
      // The length of "NO_ACCESS_CONTROL".
      pos += 17;
    } else if (rest.starts_with("P") && !dacl.is_protected) {
      dacl.is_protected = true;
      pos += 1;
    } else if (rest.starts_with("AR") && !dacl.auto_inherit_req) {
      dacl.auto_inherit_req = true;
      pos += 2;
    } else if (rest.starts_with("AI") && !dacl.auto_inherited) {
      dacl.auto_inherited = true;
      pos += 2;
    } else {
      return Bad(all, "bad DACL flags");
    }
  }
  while (pos < text.size()) {
    // Entries must follow each other directly, so a space or letter after a closing parenthesis is
    // refused.
    if (text[pos] != '(') return Bad(all, "expected \"(\"");
    size_t close = text.find(')', pos);
    if (close == std::string_view::npos) return Bad(all, "unterminated entry");
    Result<Ace> ace = ParseAce(all, text.substr(pos + 1, close - pos - 1));
    if (!ace) return ace.error();
    dacl.aces.push_back(std::move(*ace));
    pos = close + 1;
  }
  if (dacl.is_null && !dacl.aces.empty()) return Bad(all, "a null DACL has no entries");
  return dacl;
}

}  // namespace

// Names are matched exactly, including upper case, and text that is neither a known name nor
// starts with "S-" never reaches ParseSid.
Result<Sid> ParseSddlSid(std::string_view text) {
  for (const NamedSid& n : kNamedSids) {
    if (n.name == text) return ParseSid(n.sid);
  }
  if (!text.starts_with("S-")) {
    return Error::Win(win::kErrorInvalidSid,
                      "unknown SID name \"" + std::string(text.substr(0, 40)) + "\"");
  }
  return ParseSid(text);
}

std::string FormatSddlSid(const Sid& sid) {
  const std::string text = sid.ToString();
  for (const NamedSid& n : kNamedSids) {
    if (n.sid == text) return std::string(n.name);
  }
  return text;
}

// Components may come in any order but only once each, and at least one must be present. Those not
// given stay unset in the result.
Result<SecurityDescriptor> ParseSddl(std::string_view text) {
  SecurityDescriptor sd;
  bool seen_owner = false, seen_group = false, seen_dacl = false;
  size_t pos = 0;
  while (pos < text.size()) {
    if (pos + 1 >= text.size() || text[pos + 1] != ':') return Bad(text, "expected a component");
    const char component = text[pos];
    pos += 2;
    // A value runs up to the letter that precedes the next ':' (no value contains ':').
    size_t next = text.find(':', pos);
    // In "O:SYG:SY" the value of O starts at 2 and the next colon is at 5, so the value ends at 4,
    // just before the G, and is "SY".
    size_t end = next == std::string_view::npos ? text.size() : next - 1;
    // Happens when a second colon follows at once, as in "O::", where the end would lie before the
    // start and the length below would wrap.
    if (end < pos) return Bad(text, "empty component");
    std::string_view value = text.substr(pos, end - pos);
    pos = end;
    switch (component) {
      case 'O':
      case 'G': {
        // Owner and group share this code; the reference picks the flag that belongs to the
        // current letter.
        bool& seen = component == 'O' ? seen_owner : seen_group;
        if (seen) return Bad(text, "repeated component");
        seen = true;
        Result<Sid> sid = ParseSddlSid(value);
        if (!sid) return Bad(text, "bad owner or group SID");
        (component == 'O' ? sd.owner : sd.group) = std::move(*sid);
        break;
      }
      case 'D': {
        if (seen_dacl) return Bad(text, "repeated component");
        seen_dacl = true;
        Result<Dacl> dacl = ParseDacl(text, value);
        if (!dacl) return dacl.error();
        sd.dacl = std::move(*dacl);
        break;
      }
      default:
        return Bad(text, "unsupported component");
    }
  }
  // Reached only for empty text, as each pass of the loop either marks a component as seen or
  // returns an error.
  if (!seen_owner && !seen_group && !seen_dacl) return Bad(text, "empty");
  return sd;
}

std::string FormatSddl(const SecurityDescriptor& sd) {
  std::string out;
  if (sd.owner) out += "O:" + FormatSddlSid(*sd.owner);
  if (sd.group) out += "G:" + FormatSddlSid(*sd.group);
  // A missing DACL writes nothing, while one without entries still writes "D:". Parsing keeps the
  // two apart in the same way.
  if (sd.dacl) {
    const Dacl& dacl = *sd.dacl;
    out += "D:";
    if (dacl.is_protected) out += "P";
    if (dacl.auto_inherit_req) out += "AR";
    if (dacl.auto_inherited) out += "AI";
    if (dacl.is_null) out += "NO_ACCESS_CONTROL";
    for (const Ace& ace : dacl.aces) {
      out += ace.type == AceType::kAllow ? "(A;" : "(D;";
      for (const NamedFlag& f : kAceFlags) {
        if (ace.flags & f.flag) out += f.name;
      }
      out += ';';
      out += FormatRights(ace.mask);
      // Ends the rights field and leaves both object fields empty, which gives the six fields
      // ParseAce requires.
      out += ";;;";
      out += FormatSddlSid(ace.sid);
      out += ')';
    }
  }
  return out;
}

}  // namespace vantora::platform
