/*
 * Keeps the state behind a strict close. One mutex guards the flags, the ticket set and a count of
 * connection halves still running, and three signals report the end of the accept loop, of the
 * workers and of the shutdown task. Register adds two to the count and Finish takes one off per
 * half. The first Close hands the remaining connections to the shutdown task, whose call to Done
 * releases the callers waiting in Close.
 */
#include "client/runtime/host/strict_shutdown.h"

#include <utility>

#include "client/runtime/host/managed_tun_records.h"
#include "client/runtime/host/reply_codes.h"

namespace vantora::host {
namespace {

Error Unconfirmed() { return Error(codes::kStrictHostShutdownUnconfirmed); }

}  // namespace

bool StrictHostShutdown::BeginServe() {
  std::lock_guard lock(mu_);
  if (closing_ || serve_started_) return false;
  serve_started_ = true;
  return true;
}

void StrictHostShutdown::FinishServe() { serve_done_.Fire(); }

std::shared_ptr<StrictHostShutdown::Ticket> StrictHostShutdown::Register(
    std::shared_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (closing_) return nullptr;
  auto ticket = std::make_shared<Ticket>();
  ticket->conn = std::move(conn);
  tickets_.insert(ticket);
  workers_ += 2;
  return ticket;
}

Status StrictHostShutdown::Reject(const std::shared_ptr<Conn>& conn) {
  Status closed = closeStrictTransport([&] { conn->Close(); });
  if (closed) return OkStatus();
  std::lock_guard lock(mu_);
  transport_failure_ = true;
  // The worker count stays as it is, because this ticket has no half left to report. Counting it
  // would keep the workers signal from being raised.
  auto ticket = std::make_shared<Ticket>();
  ticket->conn = conn;
  ticket->handler_done = true;
  ticket->watcher_done = true;
  tickets_.insert(std::move(ticket));
  return closed;
}

void StrictHostShutdown::Finish(const std::shared_ptr<Ticket>& ticket, bool handler) {
  std::lock_guard lock(mu_);
  bool& half = handler ? ticket->handler_done : ticket->watcher_done;
  // A second report of the same half would lower the unsigned count twice and could wrap it below
  // zero.
  if (half) return;
  half = true;
  --workers_;
  if (ticket->handler_done && ticket->watcher_done) tickets_.erase(ticket);
  // Before closing, the count may reach zero and rise again with the next connection, so zero is
  // final only once Register refuses.
  if (closing_ && workers_ == 0) workers_done_.Fire();
}

bool StrictHostShutdown::Prepared() const {
  std::lock_guard lock(mu_);
  return !closing_ && !serve_started_ && workers_ == 0 && tickets_.empty();
}

Status StrictHostShutdown::Close(const Context& ctx, const std::function<void()>& begin,
                                 const StartTask& start) {
  // Returns before closing is marked, so a later call with a live context is still the first.
  if (ctx.Done()) return Unconfirmed();
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !closing_;
    closing_ = true;
  }
  // The steps run outside the lock: what they set off (a connection's end as the server's root
  // context is cancelled, the shutdown task's own end) may come back here on this thread. Once
  // closing is marked no connection registers and the accept loop cannot begin, so nothing is
  // missed while the lock is free.
  if (first) {
    begin();
    std::vector<std::shared_ptr<Conn>> connections;
    {
      std::lock_guard lock(mu_);
      if (!serve_started_) serve_done_.Fire();
      // When `begin` ended the last half, Finish has already raised this signal, so Fire must
      // accept a repeat.
      if (workers_ == 0) workers_done_.Fire();
      connections.reserve(tickets_.size());
      for (const std::shared_ptr<Ticket>& ticket : tickets_) connections.push_back(ticket->conn);
    }
    start(std::move(connections));
  }
  Status waited = done_.Wait(ctx);
  std::lock_guard lock(mu_);
  if (!waited || ctx.Done() || !err_) return Unconfirmed();
  return *err_;
}

void StrictHostShutdown::Done(Status result) {
  {
    std::lock_guard lock(mu_);
    // Stored before the signal, so a woken Close finds the result.
    err_ = std::move(result);
  }
  done_.Fire();
}

Status StrictHostShutdown::WaitServeDone(const Context& ctx) const {
  return waitStrictShutdown(ctx, serve_done_);
}

Status StrictHostShutdown::WaitWorkersDone(const Context& ctx) const {
  return waitStrictShutdown(ctx, workers_done_);
}

bool StrictHostShutdown::TransportFailed() const {
  std::lock_guard lock(mu_);
  return transport_failure_;
}

Status waitStrictShutdown(const Context& ctx, const DoneSignal& signal) {
  if (ctx.Done()) return Unconfirmed();
  if (!signal.Wait(ctx) || ctx.Done()) return Unconfirmed();
  return OkStatus();
}

Status closeStrictTransport(const std::function<void()>& close) {
  return tunAuthority([&] {
    close();
    return OkStatus();
  });
}

}  // namespace vantora::host
