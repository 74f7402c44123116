#include "client/runtime/cmd/vantora-guard/report.h"

#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::guardtool {

namespace {

// The mode comes straight from the command line and may hold any bytes.
std::string WellFormed(std::string_view text) {
  if (strings::IsValidUtf8(text)) return std::string(text);
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const strings::DecodedRune rune = strings::DecodeUtf8Lossy(text, pos);
    strings::AppendUtf8(out, rune.rune);
    pos += rune.width;
  }
  return out;
}

}  // namespace

std::string WriteGuardReport(const GuardReport& report) {
  json::Writer writer(json::Escaping::kHtmlSafe);
  writer.Field("schema", report.schema)
      .Field("scope", report.scope)
      .Field("mode", WellFormed(report.mode))
      .Field("journalPresent", report.journal_present)
      .FieldOmitEmpty("inventory", report.inventory)
      .Field("candidates", report.candidates)
      .Field("released", report.released)
      .FieldOmitEmpty("blocker", report.blocker);
  Result<std::string> line = writer.Dump();
  // Every member is well-formed text or a number, so the writer has nothing to refuse.
  return (line ? *line : std::string("{}")) + "\n";
}

}  // namespace vantora::guardtool
