/*
 * Loads the emulated process list in one pass, in file order, and gives up at the first bad row,
 * so a caller gets the whole list or an error.
 */
#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/process/extra_process_rows.h"

namespace vantora::platform {

Result<std::vector<ProcessEntry>> ExtraProcessRows() {
  std::vector<ProcessEntry> out;
  auto extra = ReadMachineFile(MachinePath("processes.json"));
  if (!extra) {
    if (extra.error().HasWinCode(win::kErrorFileNotFound) ||
        extra.error().HasWinCode(win::kErrorPathNotFound)) {
      return out;
    }
    return extra.error();
  }
  // With exceptions off, broken JSON yields a discarded value, which is no array, so the next
  // check catches syntax errors too.
  nlohmann::json rows = nlohmann::json::parse(*extra, nullptr, /*allow_exceptions=*/false);
  if (!rows.is_array()) return Error::Win(win::kErrorInternalError, "processes.json is not a list");
  for (const auto& row : rows) {
    // The contains() tests must come first: operator[] on a const object requires the key to
    // exist.
    if (!row.is_object() || !row.contains("pid") || !row["pid"].is_number_integer() ||
        !row.contains("name") || !row["name"].is_string()) {
      return Error::Win(win::kErrorInternalError, "processes.json row malformed");
    }
    out.push_back(ProcessEntry{row["pid"].get<ProcessId>(), row["name"].get<std::string>()});
  }
  return out;
}

}  // namespace vantora::platform
