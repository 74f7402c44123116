/*
 * Starts and stops services that exist only as rows of the service table, by editing the row's
 * JSON. Both requests go through ChangeRow, which checks that the service is installed and then
 * runs their callback inside UpdateTable. The callback checks state first, then owner, and writes
 * members only after its checks have passed. No process is started or signalled here.
 */
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/scm/service_table.h"

namespace vantora::platform {
namespace {

// Only a non-negative whole number counts: a missing key, a negative number or a text such as "4"
// gives the fallback.
uint64_t Member(const nlohmann::json& table, const char* key, uint64_t fallback) {
  const auto it = table.find(key);
  return it != table.end() && it->is_number_unsigned() ? it->get<uint64_t>() : fallback;
}

// Changes the row of an installed service under the table's lock, so a request and a
// concurrent change of the row do not cross. The existence check and its 1060 come from the one
// reader of the table.
Status ChangeRow(std::string_view name,
                 const std::function<Status(nlohmann::json&, const std::string& label)>& change) {
  if (Result<ServiceRecord> record = QueryService(name); !record) return record.error();
  Result<std::filesystem::path> path = ServiceTablePath(name);
  if (!path) return path.error();
  const std::string label(name);
  return UpdateTable(*path, [&](nlohmann::json& table) -> Status {
    // A table that holds no JSON object is replaced by an empty one, since the callbacks look up
    // and assign members by key.
    if (!table.is_object()) table = nlohmann::json::object();
    return change(table, label);
  });
}

}  // namespace

Status RequestServiceStop(std::string_view name) {
  return ChangeRow(name, [](nlohmann::json& table, const std::string& label) -> Status {
    // A row without a state counts as stopped, so a stop is refused and a start may go ahead.
    // Because this test precedes the one for "pid", a stopped row that still names a pid gives
    // 1062, not 1061.
    if (Member(table, "state", kServiceStopped) == kServiceStopped) {
      return Error::Win(win::kErrorServiceNotActive, "The service has not been started: " + label);
    }
    if (Member(table, "pid", 0) != 0) {
      return Error::Win(win::kErrorServiceCannotAcceptCtrl,
                        "The service is controlled by the manager that runs it: " + label);
    }
    // "accepts" is a set of bits, of which only the stop bit matters here; a missing member
    // accepts nothing.
    if ((Member(table, "accepts", 0) & kServiceAcceptStop) == 0) {
      return Error::Win(win::kErrorInvalidServiceControl,
                        "The service does not accept stop: " + label);
    }
    const auto on_stop = table.find("onStop");
    if (on_stop != table.end() && *on_stop == "ignore") return OkStatus();
    table["state"] = kServiceStopped;
    // A stopped service takes no controls, so the accepted set is cleared together with the state.
    table["accepts"] = 0;
    return OkStatus();
  });
}

Status RequestServiceStart(std::string_view name) {
  return ChangeRow(name, [](nlohmann::json& table, const std::string& label) -> Status {
    if (Member(table, "state", kServiceStopped) != kServiceStopped) {
      return Error::Win(win::kErrorServiceAlreadyRunning,
                        "An instance of the service is already running: " + label);
    }
    if (Member(table, "pid", 0) != 0) {
      return Error::Win(win::kErrorServiceCannotAcceptCtrl,
                        "The service is controlled by the manager that runs it: " + label);
    }
    table["state"] = kServiceRunning;
    // A row without the counter starts from 0, so its first start writes 1.
    table["starts"] = Member(table, "starts", 0) + 1;
    return OkStatus();
  });
}

}  // namespace vantora::platform
