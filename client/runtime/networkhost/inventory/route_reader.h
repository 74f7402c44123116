// What recovery code reads the machine through: a route table reader and an interface snapshot
// function, so the system tables or a recorded picture of them can stand behind either.
#pragma once

#include <functional>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/inventory/rows.h"

namespace vantora::networkhost::inventory {

class RouteSnapshotReader {
 public:
  virtual ~RouteSnapshotReader() = default;
  // The route table rows, sorted as SnapshotRoutes sorts them.
  virtual Result<std::vector<ExistingRoute>> SnapshotRoutes(const Context& ctx) = 0;
};

// SnapshotLabInterfaces handed around as a value.
using InterfaceSnapshotFunc =
    std::function<Result<std::vector<InterfaceSnapshot>>(const Context& ctx)>;

}  // namespace vantora::networkhost::inventory
