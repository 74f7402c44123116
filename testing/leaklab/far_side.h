// The far side of an engine's tunnel in the leak lab's "internet": the tunnel server on
// kInternetAddress:kTunnelServerPort takes the engine's stream, writes the packets it carries into
// a tun device of its own and sends back what the namespace routes out of it (a route to each
// source it has seen through the tun, so replies find their way); one stream at a time, a new
// one replacing the old. Behind it: the far host kFarAddress (on "internet"'s loopback, so the
// machine also reaches it directly when nothing stops it) with a UDP echo on kEchoPort and a TCP
// port kHttpsPort that accepts, each counted; and the health probes' answerers for packets that
// come out of the tunnel: DNS on port 53 of any address (the two connectivity-check hosts at
// their test addresses) and HTTPS 204 for those hosts with certificates the given CA signs.
// The caller may put the tunnel server on an address of its choosing (a public one, as a
// configuration that refuses documentation addresses names it) and add HTTPS answerers of its own
// for further hosts at their addresses.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"
#include "testing/leaklab/lab.h"

namespace vantora::testing::leaklab {

inline constexpr uint16_t kTunnelServerPort = 8443;
inline constexpr char kFarAddress[] = "198.51.100.7";
// The tun device of the far side, in "internet".
inline constexpr char kFarTunLink[] = "ltun0";

struct FarSideOptions {
  // Where the tunnel server listens; an address other than the lab's own is put on "internet"'s
  // loopback, so "machine" reaches it over the lab's link.
  std::string tunnel_address = kInternetAddress;
  uint16_t tunnel_port = kTunnelServerPort;
  // Further hosts answered with HTTPS 204 on port 443 of their address (host, address), for
  // packets that come out of the tunnel; their certificates come from the same CA.
  std::vector<std::pair<std::string, std::string>> https_hosts;
};

class LabFarSide {
 public:
  // Starts everything in the lab's "internet"; throws when it cannot.
  LabFarSide(LeakLab& lab, const TestCa& probe_ca, FarSideOptions options = {});
  ~LabFarSide();
  LabFarSide(const LabFarSide&) = delete;
  LabFarSide& operator=(const LabFarSide&) = delete;

  // Packets that came through the tunnel, and streams the tunnel server accepted.
  uint64_t TunnelPackets() const { return tunnel_packets_.load(); }
  uint64_t TunnelStreams() const { return tunnel_streams_.load(); }
  // Datagrams the far host's echo answered, connections its TCP port accepted.
  uint64_t FarEchoDatagrams() const { return far_echoed_.load(); }
  uint64_t FarConnections() const { return far_accepted_.load(); }
  // Probe requests that reached the HTTPS answerers.
  uint64_t ProbeRequests() const { return probe_requests_.load(); }

 private:
  void Start(const TestCa& probe_ca, const FarSideOptions& options);
  // Stops and joins the threads, stops the answerers and closes the descriptors it has.
  void Shutdown();
  void AcceptTunnels();
  void ServeFarHost();
  void Carry(int stream);

  LeakLab& lab_;
  int tun_ = -1;
  int tunnel_listener_ = -1;
  int far_udp_ = -1;
  int far_tcp_ = -1;
  int dns_ = -1;
  int stop_[2] = {-1, -1};
  std::vector<std::unique_ptr<HttpServer>> probe_servers_;
  std::atomic<uint64_t> tunnel_packets_{0};
  std::atomic<uint64_t> tunnel_streams_{0};
  std::atomic<uint64_t> far_echoed_{0};
  std::atomic<uint64_t> far_accepted_{0};
  std::atomic<uint64_t> probe_requests_{0};
  std::thread acceptor_;
  std::thread far_host_;
  std::mutex mu_;
  int current_stream_ = -1;
  std::set<std::string> routed_;
  std::vector<std::thread> carriers_;
};

}  // namespace vantora::testing::leaklab
