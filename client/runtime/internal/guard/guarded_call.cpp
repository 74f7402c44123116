#include "client/runtime/internal/guard/guarded_call.h"

#include "client/runtime/logging/recovered.h"

namespace vantora::guard_internal {

void ReportCurrentException(std::string_view area) noexcept {
  logging::CheckRecovered(std::current_exception(), area);
}

}  // namespace vantora::guard_internal
