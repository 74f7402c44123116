/*
 * Turns the error and stage of a failed connect into a code, paired with one fixed message. The
 * error decides first and the stage is the fallback.
 */
#include "client/runtime/host/connect_failure.h"

#include "client/runtime/internal/context/context.h"

namespace vantora::host {
namespace {

bool CarriesCode(std::string_view text) {
  return text.starts_with("vuru_") || text.starts_with("connect_") ||
         text.starts_with("clock_skew:");
}

// The order is the precedence: a code with a known prefix wins over the text, and both win over
// cancellation and timeout. A matching text is returned whole, so "clock_skew:90" keeps its
// number.
std::string CodeAt(const Error& error, std::string_view stage) {
  if (CarriesCode(error.Code())) return std::string(error.Code());
  if (CarriesCode(error.Text())) return error.Text();
  if (error.Is(kContextCanceled)) return "connect_cancelled";
  if (error.Is(kContextDeadlineExceeded)) return "connect_timeout";
  if (stage == "protection") return "connect_network_host_unavailable";
  return "connect_engine_start_failed";
}

}  // namespace

ConnectFailureCatalogue GeneralConnectFailureCatalogue() {
  ConnectFailureCatalogue catalogue;
  catalogue.Message = [](std::string_view) { return std::string(kGeneralConnectMessage); };
  catalogue.FailureAt = [](const Error& error, std::string_view stage) {
    return ConnectFailureInfo{CodeAt(error, stage), std::string(kGeneralConnectMessage)};
  };
  return catalogue;
}

}  // namespace vantora::host
