/*
 * Answers one netsh command, the interface listing, and refuses others with a message and exit
 * code 1. RunNetsh checks the words, reads the interface table and passes the heading and each row
 * through Row, which keeps their columns aligned.
 */
#include "client/runtime/platform/systools/netsh_tool.h"

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/systools/oem_text.h"

namespace vantora::platform {
namespace {

constexpr char kNetshCrLf[] = "\r\n";

// The count must be exact, so further words make the command unknown; letter case does not matter.
bool IsShowInterface(const std::vector<std::string>& args) {
  if (args.size() != 3) return false;
  return strings::AsciiLower(args[0]) == "interface" && strings::AsciiLower(args[1]) == "show" &&
         strings::AsciiLower(args[2]) == "interface";
}

std::string Row(std::string_view admin, std::string_view state, std::string_view type,
                std::string_view name) {
  // Widths count encoded characters, one byte each, so Cyrillic text lines up. The name comes last
  // and is not padded.
  return OemColumn(admin, 15) + OemColumn(state, 15) + OemColumn(type, 17) + EncodeOem(name) +
         kNetshCrLf;
}

}  // namespace

ToolOutput RunNetsh(const std::vector<std::string>& args) {
  ToolOutput output;
  if (!IsShowInterface(args)) {
    std::string joined;
    for (const std::string& arg : args) joined.append(joined.empty() ? "" : " ").append(arg);
    output.exit_code = 1;
    // The refusal repeats the words as given and goes to standard output, while a failed table
    // read below goes to the error stream.
    output.out = EncodeOem("Следующая команда не найдена: " + joined + ".") + kNetshCrLf;
    return output;
  }
  Result<std::vector<InterfaceRow>> rows = Interfaces(Context::Background());
  if (!rows) {
    output.exit_code = 1;
    output.err = EncodeOem("Ошибка: " + rows.error().Text()) + kNetshCrLf;
    return output;
  }
  output.out = kNetshCrLf;
  output.out += Row("Состояние адм.", "Состояние", "Тип", "Имя интерфейса");
  output.out += std::string(73, '-') + kNetshCrLf;
  for (const InterfaceRow& row : *rows) {
    if (row.if_type == kIfTypeLoopback || row.presence == InterfacePresence::kAbsent) continue;
    const bool up = row.oper_status == kIfOperUp;
    const bool dedicated = row.if_type == kIfTypeEthernet;
    // The administrative state is the same fixed word for each row. A row without an alias is
    // named by its description.
    output.out +=
        Row("Разрешен", up ? "Подключен" : "Отключен", dedicated ? "Выделенный" : "Внутренний",
            row.alias.empty() ? row.description : row.alias);
  }
  output.out += kNetshCrLf;
  return output;
}

}  // namespace vantora::platform
