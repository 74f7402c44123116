// A TCP relay for the lab: each connection taken on a listening socket is joined to a new
// connection to a target, and bytes go both ways until either side ends. It makes the HTTPS test
// host, which listens on IPv4 loopback, a host of the lab's IPv6 address as well.
#pragma once

#include <netinet/in.h>

#include <mutex>
#include <thread>
#include <vector>

namespace vantora::testing::leaklab {

class TcpRelay {
 public:
  // Owns `listener` (bound and listening). The relay's threads, and so the connections to
  // `target`, are in the network namespace of the thread that makes it.
  TcpRelay(int listener, const sockaddr_in& target);
  // Cuts every connection and joins every thread.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

 private:
  void Accept();
  void Copy(int a, int b);

  int listener_;
  sockaddr_in target_;
  int stop_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<std::thread> pairs_;
  std::thread acceptor_;
};

}  // namespace vantora::testing::leaklab
