// A one-shot signal that fires once and stays fired, and a wait for it bounded by a context.
// Copies share one signal.
#pragma once

#include <memory>

#include "client/runtime/internal/context/condition.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora {

class DoneSignal {
 public:
  DoneSignal() : state_(std::make_shared<State>()) {}

  void Fire() const;
  bool Fired() const;
  void Wait() const;
  // Success once fired; the context's error when it ends first.
  Status Wait(const Context& ctx) const;

 private:
  struct State {
    ContextCondition cond;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vantora
