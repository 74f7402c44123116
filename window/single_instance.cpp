#include "window/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vantora::window {
namespace {

using Clock = std::chrono::steady_clock;

// A message that does not arrive whole within this time is dropped.
constexpr int kServeTimeoutMs = 5000;
constexpr int kHeaderBytes = 8;

void PutLe(char* out, quint32 v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

quint32 GetLe(const char* in) {
  quint32 v = 0;
  for (int i = 0; i < 4; ++i) v |= quint32(static_cast<unsigned char>(in[i])) << (8 * i);
  return v;
}

// A folder that is this user's alone: a real folder (no link), owned by us, closed to others.
bool PrivateFolder(const QByteArray& path, bool create) {
  if (create && ::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0) return false;
  return true;
}

bool SameUserPeer(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

QString RuntimeFolder() {
  QByteArray base = qgetenv("XDG_RUNTIME_DIR");
  if (base.isEmpty() || !base.startsWith('/') || !PrivateFolder(base, false)) {
    base = "/tmp/vantora-" + QByteArray::number(::geteuid());
    if (!PrivateFolder(base, true)) return {};
  }
  QByteArray folder = base + "/vantora";
  if (!PrivateFolder(folder, true)) return {};
  return QString::fromLocal8Bit(folder);
}

QString InstanceLockPath() {
  QString folder = RuntimeFolder();
  return folder.isEmpty() ? QString() : folder + "/vantora_client.lock";
}

QString HandoffSocketPath() {
  QString folder = RuntimeFolder();
  return folder.isEmpty() ? QString() : folder + "/vantora_client.sock";
}

InstanceLock::InstanceLock(const QString& path) {
  if (!path.isEmpty()) lock_ = std::make_unique<QLockFile>(path);
}

InstanceLock::~InstanceLock() {
  if (held_) lock_->unlock();
}

LockOutcome InstanceLock::TryAcquire() {
  if (!lock_) return LockOutcome::kUnavailable;
  // Only a dead owner (or a reused process id of another program) makes a lock stale, never
  // its age: the first instance may run for weeks.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) {
    held_ = true;
    return LockOutcome::kAcquired;
  }
  return lock_->error() == QLockFile::LockFailedError ? LockOutcome::kHeldByAnother
                                                      : LockOutcome::kUnavailable;
}

QByteArray EncodeHandoffText(const std::string& utf8) {
  QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  QByteArray out;
  out.reserve((text.size() + 1) * 2);
  for (QChar c : text) {
    out.append(static_cast<char>(c.unicode() & 0xFF));
    out.append(static_cast<char>(c.unicode() >> 8));
  }
  out.append('\0');
  out.append('\0');
  return out;
}

HandoffVerdict ParseHandoff(quint32 tag, quint32 byte_count, const QByteArray& data) {
  if (tag != kHandoffTag) return {};
  if (byte_count < 2 || byte_count % 2 != 0 || byte_count > kMaxHandoffBytes) return {};
  if (static_cast<quint32>(data.size()) != byte_count) return {};
  auto unit = [&](qsizetype i) {
    return static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                 (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  };
  qsizetype n = byte_count / 2 - 1;
  if (unit(n) != 0) return {};
  HandoffVerdict verdict{.accepted = true};
  if (n == 0) return verdict;
  QString text;
  text.reserve(n);
  for (qsizetype i = 0; i < n; ++i) {
    char16_t c = unit(i);
    if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(unit(i + 1))) {
      text.append(QChar(c));
      text.append(QChar(unit(++i)));
    } else if (QChar::isSurrogate(c)) {
      text.append(QChar(0xFFFD));
    } else {
      text.append(QChar(c));
    }
  }
  if (!text.isEmpty()) verdict.text = std::move(text);
  return verdict;
}

HandoffServer::HandoffServer(Handler handler, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), server_(new QLocalServer(this)) {
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &HandoffServer::Accept);
}

HandoffServer::~HandoffServer() { server_->close(); }

bool HandoffServer::Listen(const QString& path) {
  if (path.isEmpty()) return false;
  QLocalServer::removeServer(path);
  return server_->listen(path);
}

void HandoffServer::Accept() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) Serve(socket);
}

void HandoffServer::Serve(QLocalSocket* socket) {
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  if (!SameUserPeer(static_cast<int>(socket->socketDescriptor()))) {
    socket->abort();
    socket->deleteLater();
    return;
  }
  auto* timer = new QTimer(socket);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, socket, [socket] {
    socket->abort();
    socket->deleteLater();
  });
  timer->start(kServeTimeoutMs);

  auto buffer = std::make_shared<QByteArray>();
  auto done = std::make_shared<bool>(false);
  auto read = [this, socket, timer, buffer, done] {
    if (*done) return;
    // Never more than one message's worth is kept.
    buffer->append(socket->read(kHeaderBytes + kMaxHandoffBytes - buffer->size()));
    if (buffer->size() < kHeaderBytes) return;
    quint32 tag = GetLe(buffer->constData());
    quint32 count = GetLe(buffer->constData() + 4);
    bool oversized = count > kMaxHandoffBytes;
    if (!oversized && buffer->size() < kHeaderBytes + static_cast<qsizetype>(count)) return;
    *done = true;
    timer->stop();
    QByteArray data = oversized ? QByteArray() : buffer->mid(kHeaderBytes, count);
    bool answer = handler_(tag, count, data);
    char reply[4];
    PutLe(reply, answer ? 1 : 0);
    socket->write(reply, sizeof(reply));
    socket->flush();
    socket->disconnectFromServer();
  };
  connect(socket, &QLocalSocket::readyRead, this, read);
  if (socket->bytesAvailable() > 0) read();
}

HandoffResult SendHandoff(const QString& socket_path, quint32 tag, const QByteArray& data,
                          std::chrono::milliseconds timeout) {
  HandoffResult result;
  QByteArray path = socket_path.toLocal8Bit();
  sockaddr_un addr{};
  if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof(addr.sun_path)) return result;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.constData(), path.size());
  auto deadline = Clock::now() + timeout;

  int fd = -1;
  for (;;) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
    ::close(fd);
    fd = -1;
    // The first instance holds the lock but may not be listening yet.
    if (RemainingMs(deadline) == 0) return result;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!SameUserPeer(fd)) {
    ::close(fd);
    return result;
  }

  QByteArray message(kHeaderBytes, '\0');
  PutLe(message.data(), tag);
  PutLe(message.data() + 4, static_cast<quint32>(data.size()));
  message.append(data);
  qsizetype sent = 0;
  while (sent < message.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) break;
    ssize_t n = ::send(fd, message.constData() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the receiver may answer early and close; the answer still counts
    sent += n;
  }

  char reply[4];
  size_t got = 0;
  while (got < sizeof(reply)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) break;
    ssize_t n = ::recv(fd, reply + got, sizeof(reply) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == sizeof(reply)) {
    result.delivered = true;
    result.accepted = GetLe(reply) == 1;
  }
  return result;
}

}  // namespace vantora::window
