// The self-test's target: an HTTP server on 127.0.0.1 that counts the requests it receives and
// answers each with status 200 and a fixed body. Request headers are read for at most 1 s.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/platform/net/tcp.h"

namespace vantora::engine {

class FixtureServer {
 public:
  static Result<std::unique_ptr<FixtureServer>> Start(std::string body);
  ~FixtureServer();  // Close()
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  int port() const { return port_; }
  int Count() const { return count_.load(); }
  // Stops accepting and joins the server's task.
  void Close();

 private:
  FixtureServer() = default;
  void Serve();
  void Answer(const platform::net::Socket& conn);

  std::string body_;
  platform::net::Listener listener_;
  ScopedContext serving_ = WithCancel(Context::Background());
  int port_ = 0;
  std::atomic<int> count_ = 0;
  std::thread task_;
};

}  // namespace vantora::engine
