// Strict host shutdown: how a control server that runs a managed tunnel under durable records
// ends. It tracks every accepted connection from the moment of its accept (its request handler
// and its watchdog, each reporting its own end), and its close proves every step in turn within
// its deadline: the listener and every connection closed, the tunnel registry joined, the accept
// loop ended, every handler and watchdog ended, the managed tunnel shut down and the closure of
// the joined operation recorded. Any step it cannot prove is "strict_host_shutdown_unconfirmed".
//
// This file holds the shutdown's own state; the server runs the steps (server.cpp) and calls the
// state at each accept, each end of a connection half and at its close.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "client/runtime/host/conn.h"
#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/error.h"

namespace vantora::host {

class StrictHostShutdown {
 public:
  // One accepted connection with its two halves.
  struct Ticket {
    std::shared_ptr<Conn> conn;
    bool handler_done = false;
    bool watcher_done = false;
  };

  StrictHostShutdown() = default;
  StrictHostShutdown(const StrictHostShutdown&) = delete;
  StrictHostShutdown& operator=(const StrictHostShutdown&) = delete;

  // Brackets the accept loop: no when closing began or the loop already began once.
  bool BeginServe();
  void FinishServe();

  // A ticket for a connection just accepted (two workers: its handler and its watchdog), or
  // none once closing began.
  std::shared_ptr<Ticket> Register(std::shared_ptr<Conn> conn);
  // Closes a connection accepted after closing began. A failed close is kept in the ticket set
  // with both halves done and fails the shutdown.
  Status Reject(const std::shared_ptr<Conn>& conn);
  // Once per half; a repeat changes nothing.
  void Finish(const std::shared_ptr<Ticket>& ticket, bool handler);

  // Nothing accepted or running and no close begun: only then may the server hand out its
  // epoch to the holder of its token.
  bool Prepared() const;

  // The first call (with a live context) marks the state closing, runs `begin`, raises the
  // signals nothing is left to raise, and hands the connections of every ticket left to `start`,
  // which starts the shutdown task; `begin` and `start` run outside the state's lock, so they
  // may call back into this state. Every call then waits for the task's end or the
  // end of `ctx`: the task's result when it ended first with `ctx` still live, else
  // "strict_host_shutdown_unconfirmed".
  using StartTask = std::function<void(std::vector<std::shared_ptr<Conn>> connections)>;
  Status Close(const Context& ctx, const std::function<void()>& begin, const StartTask& start);
  // The shutdown task's end.
  void Done(Status result);

  // The shutdown task's waits: success only when the signal came first with ctx still live.
  Status WaitServeDone(const Context& ctx) const;
  Status WaitWorkersDone(const Context& ctx) const;
  // A connection accepted while closing could not be closed.
  bool TransportFailed() const;

 private:
  mutable std::mutex mu_;
  bool closing_ = false;
  bool serve_started_ = false;
  DoneSignal serve_done_;
  DoneSignal workers_done_;
  DoneSignal done_;
  std::optional<Status> err_;
  size_t workers_ = 0;
  std::set<std::shared_ptr<Ticket>> tickets_;
  bool transport_failure_ = false;
};

// The wait of each shutdown step: an ended context fails at once; otherwise success only when
// `signal` fires first and ctx is still live.
Status waitStrictShutdown(const Context& ctx, const DoneSignal& signal);

// Closes a listener or a connection through the guarded authority call; a fault in the close is
// the failure.
Status closeStrictTransport(const std::function<void()>& close);

}  // namespace vantora::host
