// Route netlink requests and their answers.
#include "client/runtime/platform/iphelper/netlink_linux.h"

#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::platform::netns {
namespace {

constexpr size_t kAlign = 4;
// Rounds up to the 4-byte boundary netlink messages and attributes start on: 5 gives (5 + 3) & ~3
// = 8, while 8 stays 8. The mask works only because kAlign is a power of two.
size_t Aligned(size_t n) { return (n + kAlign - 1) & ~(kAlign - 1); }

// Answers are read in one buffer of this size; the kernel splits dumps to fit it.
constexpr size_t kReceiveBuffer = 64 * 1024;

}  // namespace

// The header's length and sequence number stay zero here, because Attr can still lengthen the
// message; Send fills in both.
NetlinkRequest::NetlinkRequest(uint16_t type, uint16_t flags, const void* fixed,
                               size_t fixed_size) {
  nlmsghdr header{};
  header.nlmsg_type = type;
  header.nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
  bytes_.assign(reinterpret_cast<const char*>(&header), sizeof(header));
  bytes_.append(static_cast<const char*>(fixed), fixed_size);
  bytes_.resize(Aligned(bytes_.size()), '\0');
}

// The stored length covers the attribute header and the data but not the padding: 5 bytes of data
// give rta_len 9, yet take 12 bytes in the request so that the next attribute starts aligned.
void NetlinkRequest::Attr(uint16_t type, const void* data, size_t size) {
  rtattr attr{};
  attr.rta_type = type;
  attr.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
  bytes_.append(reinterpret_cast<const char*>(&attr), sizeof(attr));
  bytes_.append(static_cast<const char*>(data), size);
  bytes_.resize(Aligned(bytes_.size()), '\0');
}

// Stores views into `payload`, not copies, so the payload's bytes must outlive this object and
// stay unchanged.
NetlinkAttrs::NetlinkAttrs(std::string_view payload, size_t fixed_size) {
  size_t at = Aligned(fixed_size);
  while (at + sizeof(rtattr) <= payload.size()) {
    rtattr attr;
    std::memcpy(&attr, payload.data() + at, sizeof(attr));
    // A length below the header size would make the subtraction below wrap, and one past the end
    // would read outside the payload. Parsing stops there and keeps the attributes already found.
    if (attr.rta_len < sizeof(rtattr) || at + attr.rta_len > payload.size()) break;
    // The top two bits of the type are flags (nested, network byte order); masking them lets
    // callers look up by the plain number.
    const uint16_t type = attr.rta_type & NLA_TYPE_MASK;
    // Both vectors are indexed by type and grow together: type 7 arriving first makes 8 entries,
    // with 0 to 6 still marked unseen.
    if (values_.size() <= type) {
      values_.resize(type + 1);
      seen_.resize(type + 1, false);
    }
    values_[type] = payload.substr(at + sizeof(rtattr), attr.rta_len - sizeof(rtattr));
    seen_[type] = true;
    at += Aligned(attr.rta_len);
  }
}

std::string_view NetlinkAttrs::Get(uint16_t type) const {
  return Has(type) ? values_[type] : std::string_view();
}

// A value shorter than four bytes counts as missing and gives `fallback`. The bytes are copied out
// in host order, since a view need not be aligned for a uint32_t.
uint32_t NetlinkAttrs::U32(uint16_t type, uint32_t fallback) const {
  std::string_view value = Get(type);
  if (value.size() < sizeof(uint32_t)) return fallback;
  uint32_t out;
  std::memcpy(&out, value.data(), sizeof(out));
  return out;
}

Result<RouteSocket> RouteSocket::Open() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return win::ErrnoError(errno, "route netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return win::ErrnoError(err, "route netlink bind");
  }
  // Errors carry only the header of the request they answer, not the whole request.
  const int one = 1;

  // (A nicety older kernels lack, so its outcome is not checked.)
  (void)::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof(one));
  return RouteSocket(fd);
}

// The source gives up its descriptor, so that only one of the two destructors closes it.
RouteSocket::RouteSocket(RouteSocket&& other) noexcept : fd_(other.fd_), seq_(other.seq_) {
  other.fd_ = -1;
}

RouteSocket::~RouteSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes the final length and the sequence number into the request's own bytes, so it must run
// after the last Attr.
Status RouteSocket::Send(NetlinkRequest& request, uint32_t seq) {
  std::string& bytes = request.bytes();
  nlmsghdr header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  header.nlmsg_len = static_cast<uint32_t>(bytes.size());
  header.nlmsg_seq = seq;
  std::memcpy(bytes.data(), &header, sizeof(header));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                    sizeof(kernel));
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return win::ErrnoError(errno, "route netlink send");
  return OkStatus();
}

namespace {

// Reads answers to `seq` and hands each message to `take`, which returns true once the answer
// is complete.
template <typename Take>
Status ReadAnswers(int fd, uint32_t seq, Take take) {
  std::vector<char> buffer(kReceiveBuffer);
  // A dump can span several datagrams, and one datagram can hold several messages, hence the two
  // loops.
  for (;;) {
    const ssize_t got = ReceiveFromKernel(fd, buffer.data(), buffer.size());
    if (got < 0) return win::ErrnoError(static_cast<int>(-got), "route netlink receive");
    size_t at = 0;
    while (at + sizeof(nlmsghdr) <= static_cast<size_t>(got)) {
      nlmsghdr header;
      std::memcpy(&header, buffer.data() + at, sizeof(header));
      if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > static_cast<size_t>(got)) {
        return Error::Win(win::kErrorInvalidData, "route netlink: truncated answer");
      }
      // Messages with another number are skipped, such as the rest of an earlier answer whose
      // reading stopped on an error.
      if (header.nlmsg_seq == seq) {
        std::string_view payload(buffer.data() + at + sizeof(nlmsghdr),
                                 header.nlmsg_len - sizeof(nlmsghdr));
        if (take(header, payload)) return OkStatus();
      }
      at += Aligned(header.nlmsg_len);
    }
  }
}

// The kernel reports failures as negative errno values: -17 (EEXIST) comes back as 17, and an
// acknowledgement's 0 stays 0.
int AnswerErrno(std::string_view payload) {
  nlmsgerr err{};
  std::memcpy(&err, payload.data(), std::min(payload.size(), sizeof(err)));
  return -err.error;
}

}  // namespace

Result<std::vector<NetlinkMessage>> RouteSocket::Dump(NetlinkRequest& request) {
  const uint32_t seq = seq_++;
  if (Status s = Send(request, seq); !s) return s.error();
  std::vector<NetlinkMessage> out;
  // Holds the kernel's refusal apart from socket errors, which come through `read`; either one
  // discards the messages collected so far.
  int failed = 0;
  Status read = ReadAnswers(fd_, seq, [&](const nlmsghdr& header, std::string_view payload) {
    if (header.nlmsg_type == NLMSG_DONE) return true;
    if (header.nlmsg_type == NLMSG_ERROR) {
      failed = AnswerErrno(payload);
      return true;
    }
    // The payload is copied because the view points into a buffer that the next receive
    // overwrites.
    out.push_back({header.nlmsg_type, std::string(payload)});
    return false;
  });
  if (!read) return read.error();
  if (failed != 0) return win::ErrnoError(failed, "route netlink dump");
  return out;
}

// Callers must check both results: a change refused with EEXIST returns OkStatus with `err` set to
// 17. If sending fails, `err` is left untouched.
Status RouteSocket::Change(NetlinkRequest& request, int& err) {
  const uint32_t seq = seq_++;
  {
    nlmsghdr header;
    std::memcpy(&header, request.bytes().data(), sizeof(header));
    // Without this flag a successful change would draw no answer, and ReadAnswers would keep
    // waiting.
    header.nlmsg_flags |= NLM_F_ACK;
    std::memcpy(request.bytes().data(), &header, sizeof(header));
  }
  if (Status s = Send(request, seq); !s) return s;
  err = 0;
  return ReadAnswers(fd_, seq, [&](const nlmsghdr& header, std::string_view payload) {
    // An acknowledgement is itself an NLMSG_ERROR message with error 0, so success and refusal
    // both end the wait here.
    if (header.nlmsg_type != NLMSG_ERROR) return false;
    err = AnswerErrno(payload);
    return true;
  });
}

ssize_t ReceiveFromKernel(int fd, char* buffer, size_t size) {
  for (;;) {
    sockaddr_nl sender{};
    socklen_t sender_size = sizeof(sender);
    const ssize_t got =
        ::recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&sender), &sender_size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -errno;
    // Port id 0 belongs to the kernel; anything else is dropped and the next receive reuses the
    // buffer.
    if (sender.nl_pid != 0) continue;  // not the kernel
    return got;
  }
}

Result<uint64_t> CurrentNamespaceId() {
  struct stat st {};
  // A name space is entered per thread, so /proc/self could show the main thread's instead of the
  // caller's.
  if (::stat("/proc/thread-self/ns/net", &st) != 0) {
    return win::ErrnoError(errno, "network name space of this thread");
  }
  return static_cast<uint64_t>(st.st_ino);
}

}  // namespace vantora::platform::netns
