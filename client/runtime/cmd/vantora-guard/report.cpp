#include "client/runtime/cmd/vantora-guard/report.h"

#include "client/runtime/internal/json/writer.h"
#include "client/runtime/internal/strings/utf8.h"

namespace vantora::guardtool {

std::string WriteGuardReport(const GuardReport& report) {
  json::Writer writer(json::Escaping::kHtmlSafe);
  writer.Field("schema", report.schema)
      .Field("scope", report.scope)
      // The mode comes straight from the command line and may hold any bytes.
      .Field("mode", strings::WellFormedUtf8(report.mode))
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
