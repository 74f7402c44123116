// A one-slot lease: at most one holder at a time; a waiter gives up when its context ends.
#pragma once

#include <memory>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::engine {

class OneSlotLease {
 public:
  OneSlotLease() : state_(std::make_shared<State>()) {}

  // Waits for the slot or the end of `ctx` (its error). A context that has ended by the time
  // the slot is free gets its error and leaves the slot free.
  Status Acquire(const Context& ctx);
  // Takes the slot only when it is free at once.
  bool TryAcquire();
  void Release();

 private:
  struct State {
    ContextCondition cond;
    bool held = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vantora::engine
