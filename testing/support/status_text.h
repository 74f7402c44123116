// The text of a failed result, or "" for a success: lets a test compare an outcome and its error
// code in one expectation.
#pragma once

#include <string>

#include "client/runtime/internal/errors/error.h"

namespace vantora::testing {

inline std::string CodeOf(const Status& s) { return s ? "" : s.error().Text(); }
template <typename T>
std::string CodeOf(const Result<T>& r) {
  return r ? "" : r.error().Text();
}

}  // namespace vantora::testing
