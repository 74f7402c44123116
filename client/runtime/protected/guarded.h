// The two guards every protected step runs through: a guarded call turns a fault (an exception
// thrown inside the step) into a plain failure, and a checked step also fails when its context
// ended before or after it.
#pragma once

#include <functional>
#include <memory>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::protecteddeploy {

// Runs `step`; a fault inside it (reported to the program's fault reporter) gives `failure`, as
// does any error the step returns or an absent step.
Status ProtectedCall(const std::function<Status()>& step, const Error& failure);

// ProtectedCall, refused also when `ctx` has ended before or after the step.
Status AssemblyCheck(const Context& ctx, const std::function<Status()>& step, const Error& failure);

// Keeps `object` referenced for the rest of the process: an object whose handle the system
// refused to close is never released, so nothing can reuse what the handle still points at.
void RetainForProcess(std::shared_ptr<const void> object);

}  // namespace vantora::protecteddeploy
