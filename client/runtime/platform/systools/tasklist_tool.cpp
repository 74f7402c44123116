/*
 * Lists and ends the processes of the emulated machine, which are rows of one JSON table, and
 * hands back an exit code with OEM-encoded console text. Listing parses its arguments, reads the
 * rows, keeps those that pass the filters and renders them as CSV or as a column table. Ending a
 * process collects the targets first, then matches, reports and erases rows inside one table
 * update. Both paths turn rows into tasks through the same parser, so they agree on what counts as
 * a process, and both reject bad arguments before touching the table.
 */
#include "client/runtime/platform/systools/tasklist_tool.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/systools/oem_text.h"

namespace vantora::platform {
namespace {

using nlohmann::json;

constexpr char kTaskCrLf[] = "\r\n";
constexpr char kNoTasks[] = "ИНФОРМАЦИЯ: Задачи, отвечающие заданным критериям, отсутствуют.";

// The initializers are the values a row gets when it lacks an optional member; a pid and a name
// must come from the row itself.
struct TaskRow {
  int64_t pid = 0;
  std::string name;
  int64_t memory_kb = 10240;
  std::string close = "exit";
  bool elevated = false;
};

std::filesystem::path ProcessTable() { return MachinePath("processes.json"); }

// A row without an integer pid and a string name yields nothing. An optional member of the wrong
// type is ignored instead of spoiling the row: "memoryKb": "5" leaves memory_kb at 10240.
std::optional<TaskRow> ParseRow(const json& row) {
  if (!row.is_object()) return std::nullopt;
  auto pid = row.find("pid");
  auto name = row.find("name");
  if (pid == row.end() || !pid->is_number_integer() || name == row.end() || !name->is_string()) {
    return std::nullopt;
  }
  TaskRow task{pid->get<int64_t>(), name->get<std::string>()};
  if (auto it = row.find("memoryKb"); it != row.end() && it->is_number_integer()) {
    task.memory_kb = it->get<int64_t>();
  }
  if (auto it = row.find("close"); it != row.end() && it->is_string()) task.close = *it;
  if (auto it = row.find("elevated"); it != row.end() && it->is_boolean()) task.elevated = *it;
  return task;
}

// Fails only when the table itself cannot be read. Rows that do not parse are skipped silently,
// and the rest keep their table order.
Result<std::vector<TaskRow>> ReadTasks() {
  Result<json> table = ReadTable(ProcessTable());
  if (!table) return table.error();
  std::vector<TaskRow> tasks;
  if (!table->is_array()) return tasks;  // a missing table reads as an empty object
  for (const json& row : *table) {
    if (std::optional<TaskRow> task = ParseRow(row)) tasks.push_back(std::move(*task));
  }
  return tasks;
}

// The number must fill the whole text, so "", "12a", " 5" and a value beyond int64_t give nothing.
// from_chars accepts a leading minus, which is why the sign needs its own check.
std::optional<int64_t> ParsePid(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// "12 345 КБ" with no-break spaces between the groups, as the Russian memory column shows it.
std::string MemoryText(int64_t kb) {
  std::string digits = std::to_string(kb < 0 ? 0 : kb);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where the digits still to come are a multiple of three: 10240 has five
    // digits, so at i = 2 three remain and the result is "10 240". The i > 0 test keeps "123" from
    // starting with a separator.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += "\u00a0";
    grouped += digits[i];
  }
  return grouped + " КБ";
}

struct Filter {
  std::string field;  // "pid" or "imagename"
  std::string value;
};

// Runs of spaces count as one, and exactly three words are accepted, so an image name containing a
// space is refused. The field is stored in lower case because Matches compares it as is.
std::optional<Filter> ParseFilter(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // gathered.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.size() != 3 || strings::AsciiLower(words[1]) != "eq") return std::nullopt;
  std::string field = strings::AsciiLower(words[0]);
  if (field != "pid" && field != "imagename") return std::nullopt;
  return Filter{field, words[2]};
}

// A pid value that is not a number matches no row rather than failing, so "PID eq abc" ends in the
// no-tasks message. Names compare without regard to ASCII case.
bool Matches(const TaskRow& task, const Filter& filter) {
  if (filter.field == "pid") {
    std::optional<int64_t> pid = ParsePid(filter.value);
    return pid && *pid == task.pid;
  }
  return strings::AsciiLower(task.name) == strings::AsciiLower(filter.value);
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

ToolOutput InvalidArgument(std::string_view tool, std::string_view arg) {
  ToolOutput output;
  output.exit_code = 1;
  output.err =
      EncodeOem("ОШИБКА: Недопустимый аргумент или параметр - '" + std::string(arg) + "'.") +
      kTaskCrLf + EncodeOem("Введите \"" + std::string(tool) + " /?\" для получения справки.") +
      kTaskCrLf;
  return output;
}

}  // namespace

// Options may come in any order; a repeated /FO replaces the earlier one, while /FI filters add
// up. An /FO or /FI in last place has no value, fails the i + 1 test and is reported as an invalid
// argument.
ToolOutput RunTasklist(const std::vector<std::string>& args) {
  std::vector<Filter> filters;
  bool csv = false;
  bool header = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string option = strings::AsciiLower(args[i]);
    if (option == "/nh") {
      header = false;
    } else if (option == "/fo" && i + 1 < args.size()) {
      // The increment consumes the value, so the error below names the bad format and not the
      // option.
      const std::string format = strings::AsciiLower(args[++i]);
      if (format != "csv" && format != "table") return InvalidArgument("TASKLIST", args[i]);
      csv = format == "csv";
    } else if (option == "/fi" && i + 1 < args.size()) {
      std::optional<Filter> filter = ParseFilter(args[++i]);
      if (!filter) return InvalidArgument("TASKLIST", args[i]);
      filters.push_back(std::move(*filter));
    } else {
      return InvalidArgument("TASKLIST", args[i]);
    }
  }
  ToolOutput output;
  Result<std::vector<TaskRow>> tasks = ReadTasks();
  if (!tasks) {
    output.exit_code = 1;
    output.err = EncodeOem("ОШИБКА: " + tasks.error().Text()) + kTaskCrLf;
    return output;
  }
  std::vector<TaskRow> shown;
  for (const TaskRow& task : *tasks) {
    // A row must pass every filter; with none given it stays. "PID eq 4" together with "PID eq 8"
    // therefore shows nothing.
    bool keep = true;
    for (const Filter& filter : filters) keep = keep && Matches(task, filter);
    if (keep) shown.push_back(task);
  }
  if (shown.empty()) {
    // Only a filtered listing can come out empty; it says so on standard output, exit code 0.
    output.out = EncodeOem(kNoTasks) + kTaskCrLf;
    return output;
  }
  if (csv) {
    if (header) {
      output.out += EncodeOem(R"("Имя образа","PID","Имя сессии","№ сеанса","Память")") + kTaskCrLf;
    }
    for (const TaskRow& task : shown) {
      output.out += EncodeOem(Quoted(task.name) + "," + Quoted(std::to_string(task.pid)) +
                              ",\"Console\",\"1\"," + Quoted(MemoryText(task.memory_kb))) +
                    kTaskCrLf;
    }
    return output;
  }
  // The table form opens with a blank line, even under /NH; the CSV form has none.
  output.out = kTaskCrLf;
  if (header) {
    output.out += OemColumn("Имя образа", 26) + OemColumn("PID", 9) + OemColumn("Имя сессии", 17) +
                  OemColumn("№ сеанса", 12) + EncodeOem("Память") + kTaskCrLf;
    // Each run of "=" plus the space after it fills the column width used above: 25 + 1 = 26, 8 +
    // 1 = 9, 16 + 1 = 17, 11 + 1 = 12.
    output.out += std::string(25, '=') + " " + std::string(8, '=') + " " + std::string(16, '=') +
                  " " + std::string(11, '=') + " " + std::string(12, '=') + kTaskCrLf;
  }
  for (const TaskRow& task : shown) {
    output.out += OemColumn(task.name, 26) + OemColumn(std::to_string(task.pid), 9) +
                  OemColumn("Console", 17) + OemColumn("1", 12) +
                  EncodeOem(MemoryText(task.memory_kb)) + kTaskCrLf;
  }
  return output;
}

ToolOutput RunTaskkill(const std::vector<std::string>& args) {
  bool force = false;
  std::vector<std::string> targets;  // "pid:<n>" or "im:<name>"
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string option = strings::AsciiLower(args[i]);
    if (option == "/f") {
      force = true;
    } else if (option == "/t") {
      // The process tree: the emulated processes have no children.
    } else if (option == "/pid" && i + 1 < args.size()) {
      // Pids are checked while parsing, so one bad value refuses the whole call before any row is
      // removed.
      if (!ParsePid(args[i + 1])) return InvalidArgument("TASKKILL", args[i + 1]);
      targets.push_back("pid:" + args[++i]);
    } else if (option == "/im" && i + 1 < args.size()) {
      targets.push_back("im:" + args[++i]);
    } else {
      return InvalidArgument("TASKKILL", args[i]);
    }
  }
  if (targets.empty()) return InvalidArgument("TASKKILL", args.empty() ? "" : args.front());

  ToolOutput output;
  bool any_failed = false;
  bool any_missing = false;
  Status updated = UpdateTable(ProcessTable(), [&](json& table) -> Status {
    // A table that is not an array is replaced by an empty one, so the loops below can index and
    // erase; each target then counts as not found.
    if (!table.is_array()) table = json::array();
    // Targets run in order against the already edited table: for "/F /PID 7 /PID 7" the first
    // removes the row and the second reports it missing.
    for (const std::string& target : targets) {
      const bool by_pid = target.starts_with("pid:");
      const std::string wanted = target.substr(by_pid ? 4 : 3);
      bool found = false;
      // The index moves only past rows that stay. Erasing shifts the next row into position i, so
      // advancing as well would skip it; this lets one image name end several adjacent rows.
      for (size_t i = 0; i < table.size();) {
        std::optional<TaskRow> task = ParseRow(table[i]);
        const bool hit =
            task && (by_pid ? std::to_string(task->pid) == wanted
                            : strings::AsciiLower(task->name) == strings::AsciiLower(wanted));
        if (!hit) {
          ++i;
          continue;
        }
        found = true;
        const std::string id = std::to_string(task->pid);
        // The elevated member counts only with /F, and the close member only without it.
        if (force && task->elevated) {
          any_failed = true;
          output.err +=
              EncodeOem("ОШИБКА: Не удается завершить процесс с идентификатором " + id + ".") +
              kTaskCrLf + EncodeOem("Причина: Отказано в доступе.") + kTaskCrLf;
          ++i;
        } else if (!force && task->close == "refuse") {
          any_failed = true;
          output.err +=
              EncodeOem("ОШИБКА: Не удается завершить процесс с идентификатором " + id + ".") +
              kTaskCrLf +
              EncodeOem(
                  "Причина: Этот процесс может быть завершен только принудительно (с "
                  "параметром /F).") +
              kTaskCrLf;
          ++i;
        } else if (!force) {
          output.out +=
              EncodeOem("УСПЕШНО: Сигнал завершения отправлен процессу с идентификатором " + id +
                        ".") +
              kTaskCrLf;
          // The signal is reported as sent either way; any close value other than "ignore" or
          // "refuse" removes the row.
          if (task->close == "ignore") {
            ++i;
          } else {
            table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
          }
        } else {
          output.out +=
              EncodeOem("УСПЕШНО: Процесс с идентификатором " + id + " был завершен.") + kTaskCrLf;
          table.erase(table.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (!found) {
        any_missing = true;
        output.err += EncodeOem("ОШИБКА: Процесс \"" + wanted + "\" не найден.") + kTaskCrLf;
      }
    }
    // Refused and missing targets do not fail the update, so removals made for the other targets
    // still stand; the two flags carry those outcomes to the exit code.
    return OkStatus();
  });
  if (!updated) {
    output.exit_code = 1;
    output.err += EncodeOem("ОШИБКА: " + updated.error().Text()) + kTaskCrLf;
    return output;
  }
  // A missing target outranks a refused one: one of each gives 128, a refusal alone gives 1.
  output.exit_code = any_missing ? 128 : any_failed ? 1 : 0;
  return output;
}

}  // namespace vantora::platform
