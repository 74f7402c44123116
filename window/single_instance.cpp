/*
 * Lets one process hold a lock file and take text from later starts over a local socket. The paths
 * both come from RuntimeFolder, and an empty path makes TryAcquire report kUnavailable and Listen
 * return false. Each connection from the same user carries one message: a header of tag and byte
 * count, then the data. Serve gathers the bytes, passes them to the handler and writes back a
 * four-byte 1 or 0 before closing. EncodeHandoffText and ParseHandoff are the two ends of the text
 * format, and the lock must be held before Listen is called.
 */
#include "window/single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "window/handoff_wire.h"

namespace vantora::window {
namespace {

// A message that does not arrive whole within this time is dropped.
constexpr int kServeTimeoutMs = 5000;

}  // namespace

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
  // Only LockFailedError means that another process owns the lock; other errors, such as a missing
  // permission, say nothing about a first instance.
  return lock_->error() == QLockFile::LockFailedError ? LockOutcome::kHeldByAnother
                                                      : LockOutcome::kUnavailable;
}

QByteArray EncodeHandoffText(const std::string& utf8) {
  QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
  QByteArray out;
  out.reserve((text.size() + 1) * 2);
  for (QChar c : text) {
    // Low byte first whatever the host's byte order: U+0416 goes out as 16 04.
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
  // Keeps unit() inside the data, since the count is only what the sender claims.
  if (static_cast<quint32>(data.size()) != byte_count) return {};
  auto unit = [&](qsizetype i) {
    return static_cast<char16_t>(static_cast<unsigned char>(data[2 * i]) |
                                 (static_cast<unsigned char>(data[2 * i + 1]) << 8));
  };
  // The units before the closing zero: 6 bytes hold 3 units, so n is 2 and unit(2) must be 0.
  qsizetype n = byte_count / 2 - 1;
  if (unit(n) != 0) return {};
  HandoffVerdict verdict{.accepted = true};
  if (n == 0) return verdict;
  QString text;
  text.reserve(n);
  for (qsizetype i = 0; i < n; ++i) {
    char16_t c = unit(i);
    // The bound i + 1 < n keeps the closing zero out of the pairing, so a high surrogate in last
    // place falls to the replacement branch.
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
  if (!SameUserPeer(socket->socketDescriptor())) {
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
  // Bytes after the message can raise readyRead again; without this flag the handler would run
  // twice for one message.
  auto done = std::make_shared<bool>(false);
  auto read = [this, socket, timer, buffer, done] {
    if (*done) return;
    // Never more than one message's worth is kept.
    buffer->append(socket->read(kHeaderBytes + kMaxHandoffBytes - buffer->size()));
    if (buffer->size() < kHeaderBytes) return;
    quint32 tag = GetLe(buffer->constData());
    quint32 count = GetLe(buffer->constData() + 4);
    // An oversized count is answered from the header alone, with empty data, so the sender need
    // not wait for the timeout.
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
  // Bytes that came before the connection to readyRead may not raise it again.
  if (socket->bytesAvailable() > 0) read();
}

}  // namespace vantora::window
