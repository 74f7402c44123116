/*
 * Turns an event log's XML text into StoredEvent values by searching for tags as plain text,
 * without building a document tree. ReadEventLog loads the file and ParseEvents cuts it into event
 * elements; each field is then looked up within that one element, so values cannot leak in from a
 * neighbouring event. The helpers return views or raw text, and entities are resolved last, once
 * the markup has been cut away.
 */
#include "client/runtime/platform/systools/event_log.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <optional>

#include "client/runtime/internal/fs/win_codes.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/internal/timefmt/timefmt.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"

namespace vantora::platform {
namespace {

// The text between <name …> and </name> of the first such element; nothing for <name …/>.
std::optional<std::string_view> ElementText(std::string_view xml, std::string_view name) {
  const std::string open = "<" + std::string(name);
  for (size_t at = xml.find(open); at != std::string_view::npos; at = xml.find(open, at + 1)) {
    const size_t after = at + open.size();
    if (after >= xml.size()) return std::nullopt;
    const char c = xml[after];
    // The name must end here, otherwise "<Data" would also match a longer tag such as "<DataItem".
    // A longer name moves the search on to the next candidate.
    if (c != '>' && c != ' ' && c != '/' && c != '\t' && c != '\r' && c != '\n') continue;
    const size_t gt = xml.find('>', after);
    if (gt == std::string_view::npos || xml[gt - 1] == '/') return std::nullopt;
    // Takes the first closing tag of that name, so an element nested in another of the same name
    // is not balanced.
    const size_t close = xml.find("</" + std::string(name) + ">", gt);
    if (close == std::string_view::npos) return std::nullopt;
    return xml.substr(gt + 1, close - gt - 1);
  }
  return std::nullopt;
}

// The value of attribute `name` in the first tag that starts with `tag`.
std::string Attribute(std::string_view xml, std::string_view tag, std::string_view name) {
  const size_t open = xml.find(tag);
  if (open == std::string_view::npos) return {};
  const size_t gt = xml.find('>', open);
  // Limits the search to this tag; if it has no ">", the rest of the text is used.
  const std::string_view element = xml.substr(open, gt == std::string_view::npos ? gt : gt - open);
  const std::string key = std::string(name) + "=";
  const size_t at = element.find(key);
  if (at == std::string_view::npos || at + key.size() >= element.size()) return {};
  const char quote = element[at + key.size()];
  if (quote != '\'' && quote != '"') return {};
  // The value ends at the kind of quote that opened it, so a double-quoted value may hold an
  // apostrophe.
  const size_t end = element.find(quote, at + key.size() + 1);
  if (end == std::string_view::npos) return {};
  // For the tag <Provider Name='Disk' the key is at 10 and its quote at 15; the value starts at
  // 16, ends before 20 and has 20 - 10 - 5 - 1 = 4 characters.
  return std::string(element.substr(at + key.size() + 1, end - at - key.size() - 1));
}

// The five predefined entities and numeric character references.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out += text[i];
      continue;
    }
    const size_t semi = text.find(';', i);
    // Without a later semicolon there can be no further entity, so the remainder is copied as it
    // stands.
    if (semi == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    const std::string_view entity = text.substr(i + 1, semi - i - 1);
    if (entity == "lt")
      out += '<';
    else if (entity == "gt")
      out += '>';
    else if (entity == "amp")
      out += '&';
    else if (entity == "quot")
      out += '"';
    else if (entity == "apos")
      out += '\'';
    else if (entity.starts_with('#')) {
      // Both "#x41" and "#65" give 65, the letter A. With no digits at all from_chars fails and
      // the reference is kept as written.
      const bool hex = entity.size() > 1 && (entity[1] == 'x' || entity[1] == 'X');
      uint32_t cp = 0;
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      auto [end, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The digits must be used up completely. Zero, surrogates and values above 0x10FFFF are not
      // turned into characters; their reference stays in the text.
      if (ec != std::errc() || end != digits.data() + digits.size() || cp == 0 || cp > 0x10FFFF ||
          (cp >= 0xD800 && cp <= 0xDFFF)) {
        out.append(text.substr(i, semi - i + 1));
      } else {
        strings::AppendUtf8(out, static_cast<char32_t>(cp));
      }
    } else {
      out.append(text.substr(i, semi - i + 1));
    }
    // Continues after the semicolon, so the output is never resolved a second time: "&amp;lt;"
    // becomes "&lt;" and not "<".
    i = semi;
  }
  return out;
}

// An empty but present Message pair is taken as the answer; a self-closed Message counts as absent
// and leads on to the EventData texts.
std::string Message(std::string_view xml) {
  if (std::optional<std::string_view> rendering = ElementText(xml, "RenderingInfo")) {
    if (std::optional<std::string_view> message = ElementText(*rendering, "Message")) {
      return Unescape(*message);
    }
  }
  std::string joined;
  std::optional<std::string_view> data = ElementText(xml, "EventData");
  for (std::string_view rest = data.value_or(""); !rest.empty();) {
    std::optional<std::string_view> text = ElementText(rest, "Data");
    if (!text) break;
    if (!joined.empty()) joined += ' ';
    joined += Unescape(*text);
    // The text is a view into rest, so the pointer difference is the offset just past it. The next
    // search starts at the closing tag, which "<Data" does not match.
    rest = rest.substr(static_cast<size_t>(text->data() + text->size() - rest.data()));
  }
  return joined;
}

}  // namespace

std::optional<uint32_t> EventNumber(std::string_view text) {
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // For an unsigned value from_chars takes no sign or leading blank and reports overflow, so "-5",
  // "+5" and "4294967296" all give nothing; the end check refuses "12 ".
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<StoredEvent> ParseEvents(const std::string& text) {
  std::vector<StoredEvent> events;
  size_t pos = 0;
  for (;;) {
    // The 6 used below is the length of "<Event": the character after it decides whether the tag's
    // name goes on.
    size_t start = text.find("<Event", pos);
    // "<Events>" (a root element) and "<EventID>", "<EventData>" are not events.
    while (start != std::string::npos && start + 6 < text.size() &&
           std::isalnum(static_cast<unsigned char>(text[start + 6]))) {
      start = text.find("<Event", start + 6);
    }
    if (start == std::string::npos) break;
    const size_t end = text.find("</Event>", start);
    // An event whose closing tag is missing is dropped, and parsing stops there.
    if (end == std::string::npos) break;
    StoredEvent event;
    // The closing tag has 8 characters, so the stored text includes it and the next search starts
    // right behind it.
    event.xml = text.substr(start, end + 8 - start);
    event.time = {INT64_MIN, 0};
    if (std::optional<std::string_view> id = ElementText(event.xml, "EventID")) {
      // A missing or unreadable id becomes 0 and the event is still kept.
      event.id = EventNumber(*id).value_or(0);
    }
    if (auto t = timefmt::ParseRFC3339Parts(Attribute(event.xml, "<TimeCreated", "SystemTime"))) {
      event.time = {t->unix_seconds, t->nanos};
    }
    event.provider = Unescape(Attribute(event.xml, "<Provider", "Name"));
    event.message = Message(event.xml);
    events.push_back(std::move(event));
    pos = end + 8;
  }
  return events;
}

Result<std::vector<StoredEvent>> ReadEventLog(std::string_view log) {
  Result<std::string> text = ReadMachineFile(MachinePath("eventlog/" + std::string(log) + ".xml"));
  if (!text) {
    // Only a missing file counts as an empty log; other read errors go to the caller.
    if (fs::IsNotFound(text.error())) return std::vector<StoredEvent>{};
    return text.error();
  }
  return ParseEvents(*text);
}

}  // namespace vantora::platform
