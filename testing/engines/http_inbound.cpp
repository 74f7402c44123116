/*
 * Reads one proxy request from a client socket, checks its credentials and joins the client to a
 * connection made by the caller's `dial`. ServeHttpInbound takes the head apart once, then either
 * tunnels or forwards, and both ways finish in Relay. It closes the socket that `dial` returned
 * but leaves the client's open, so an exit before `dial` has nothing to release.
 */
#include "testing/engines/http_inbound.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/strings/ascii.h"

namespace vantora::testing {
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of a SIGPIPE that
    // would end the process. A short send just moves the view forward.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadExact(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Copies both ways until the upstream side ends.
void Relay(int client, int upstream) {
  char buf[16384];
  bool client_open = true;
  for (;;) {
    pollfd fds[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                     {upstream, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (client_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::recv(client, buf, sizeof(buf), 0);
      if (n <= 0) {
        // The client has finished sending but may still await the answer, so only the upstream's
        // write side is shut and the loop goes on reading from upstream.
        client_open = false;
        ::shutdown(upstream, SHUT_WR);
      } else if (!WriteAll(upstream, std::string_view(buf, static_cast<size_t>(n)))) {
        return;
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(upstream, buf, sizeof(buf), 0);
      if (n <= 0) return;
      if (!WriteAll(client, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }
}

bool SplitHostPort(std::string_view text, std::string* host, int* port) {
  // The last colon separates the port, so `[::1]:443` splits into `::1` and 443. A port such as
  // `abc` becomes 0 and is refused, though both outputs are written by then.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = text.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = std::string(h);
  *port = std::atoi(std::string(text.substr(colon + 1)).c_str());
  return *port > 0 && *port < 65536;
}

void ServeHttpInbound(int client, const HttpInbound& inbound, const OutboundDial& dial,
                      const std::function<void(const std::string& head)>& record) {
  std::string head;
  char buf[4096];
  size_t end = std::string::npos;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    if (head.size() > 65536) return;
    ssize_t n = ::recv(client, buf, sizeof(buf), 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // Bytes after the blank line, such as a request body or early tunnel data, are saved before the
  // head is cut. The head keeps its last CRLF so that the header loop finds an end for each line.
  std::string rest = head.substr(end + 4);
  head.resize(end + 2);
  if (record) record(head);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::string method = request_line.substr(0, request_line.find(' '));
  size_t t0 = method.size() + 1;
  std::string target = request_line.substr(t0, request_line.rfind(' ') - t0);
  std::string version = request_line.substr(request_line.rfind(' ') + 1);

  std::vector<std::string> headers;
  std::string authorization;
  for (size_t pos = line_end + 2; pos < head.size();) {
    size_t next = head.find("\r\n", pos);
    std::string h = head.substr(pos, next - pos);
    pos = next + 2;
    std::string name = strings::AsciiLower(h.substr(0, h.find(':')));
    // The credentials are meant for this hop only: the value is kept for the check below, and the
    // header is left out of the forwarded request.
    if (name == "proxy-authorization") {
      authorization = h.substr(h.find(':') + 1);
      while (!authorization.empty() && authorization.front() == ' ') authorization.erase(0, 1);
      continue;
    }
    if (name == "proxy-connection" || name == "connection") continue;
    headers.push_back(h);
  }
  if (!inbound.accounts.empty()) {
    bool known = false;
    for (const HttpAccount& account : inbound.accounts) {
      known = known ||
              authorization == "Basic " + crypto::Base64Encode(account.user + ":" + account.pass);
    }
    if (!known) {
      WriteAll(client,
               "HTTP/1.1 407 Proxy Authentication Required\r\n"
               "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n"
               "Connection: close\r\n\r\n");
      return;
    }
  }
  std::string host;
  int port = 0;
  if (method == "CONNECT") {
    if (!SplitHostPort(target, &host, &port)) return;
    int up = dial(host, port);
    if (up < 0) {
      WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    WriteAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (!rest.empty()) WriteAll(up, rest);
    Relay(client, up);
    ::close(up);
    return;
  }
  if (target.rfind("http://", 0) != 0) {
    WriteAll(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string after = target.substr(7);
  size_t slash = after.find('/');
  std::string authority = after.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : after.substr(slash);
  // Without a usable port the whole authority is taken as the host, overwriting what SplitHostPort
  // left, and port 80 applies.
  if (!SplitHostPort(authority, &host, &port)) {
    host = authority;
    port = 80;
  }
  int up = dial(host, port);
  if (up < 0) {
    WriteAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  std::string out = method + " " + path + " " + version + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  // Asking upstream to close after its response is what lets Relay end, since it runs until
  // upstream stops.
  out += "Connection: close\r\n\r\n";
  out += rest;
  if (WriteAll(up, out)) Relay(client, up);
  ::close(up);
}

}  // namespace vantora::testing
