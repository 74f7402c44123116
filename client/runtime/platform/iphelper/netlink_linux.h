// A route netlink socket of the network name space the calling thread is in: one request at a
// time, answered by its dump or its acknowledgement. Only the netns backend uses it.
#pragma once

#include <linux/netlink.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/errors/error.h"

namespace vantora::platform::netns {

// A request under construction: the netlink header, the fixed part of the message and its
// attributes, laid out as the kernel reads them.
class NetlinkRequest {
 public:
  NetlinkRequest(uint16_t type, uint16_t flags, const void* fixed, size_t fixed_size);
  void Attr(uint16_t type, const void* data, size_t size);
  void AttrU32(uint16_t type, uint32_t value) { Attr(type, &value, sizeof(value)); }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// One message of an answer: its type and its payload (the fixed part, then attributes).
struct NetlinkMessage {
  uint16_t type = 0;
  std::string payload;
};

// The attributes that follow a fixed part of `fixed_size` bytes, by type (the last of a type
// wins); a type that is not there gives an empty view.
class NetlinkAttrs {
 public:
  NetlinkAttrs(std::string_view payload, size_t fixed_size);
  std::string_view Get(uint16_t type) const;
  bool Has(uint16_t type) const { return seen_.size() > type && seen_[type]; }
  uint32_t U32(uint16_t type, uint32_t fallback = 0) const;

 private:
  std::vector<std::string_view> values_;
  std::vector<bool> seen_;
};

class RouteSocket {
 public:
  // A socket bound in the caller's current network name space.
  static Result<RouteSocket> Open();
  RouteSocket(RouteSocket&& other) noexcept;
  RouteSocket& operator=(RouteSocket&&) = delete;
  RouteSocket(const RouteSocket&) = delete;
  ~RouteSocket();

  // Sends a dump request and collects its messages until the kernel's end of dump.
  Result<std::vector<NetlinkMessage>> Dump(NetlinkRequest& request);
  // Sends a change with an acknowledgement asked for; the kernel's errno comes back as the
  // error's errno value through `err` (0 on success). Errors of the socket itself are returned.
  Status Change(NetlinkRequest& request, int& err);

 private:
  explicit RouteSocket(int fd) : fd_(fd) {}
  Status Send(NetlinkRequest& request, uint32_t seq);
  int fd_ = -1;
  uint32_t seq_ = 1;
};

// Dumps the objects of one kind: sends `request_type` with `fixed` as the filter and calls
// `visit(fixed part, attributes)` for each answer of `answer_type`.
template <typename Fixed, typename Visit>
Status DumpEach(RouteSocket& socket, uint16_t request_type, uint16_t answer_type,
                const Fixed& filter, Visit visit) {
  NetlinkRequest request(request_type, NLM_F_DUMP, &filter, sizeof(filter));
  Result<std::vector<NetlinkMessage>> answer = socket.Dump(request);
  if (!answer) return answer.error();
  for (const NetlinkMessage& message : *answer) {
    if (message.type != answer_type || message.payload.size() < sizeof(Fixed)) continue;
    Fixed fixed;
    std::memcpy(&fixed, message.payload.data(), sizeof(fixed));
    visit(fixed, NetlinkAttrs(message.payload, sizeof(Fixed)));
  }
  return OkStatus();
}

// Receives one datagram from the kernel: datagrams another process sent to the socket are
// dropped, so only the kernel's answers and announcements are read. The errno of a failed
// receive comes back negated.
ssize_t ReceiveFromKernel(int fd, char* buffer, size_t size);

// The inode of the calling thread's network name space: the identity derived GUIDs start from.
Result<uint64_t> CurrentNamespaceId();

}  // namespace vantora::platform::netns
