// One running window program per user: a lock file and a local socket in the user's runtime
// folder. A later start finds the lock taken, connects to the socket (checking that the same
// user serves it) and hands over its deep link; the first instance answers once it has handled
// the message, so the hand-off is synchronous.
#pragma once

#include <QByteArray>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLocalServer;
class QLocalSocket;

namespace vantora::window {

// The tag of a hand-off message and the largest byte count a receiver accepts.
inline constexpr quint32 kHandoffTag = 0x564E;
inline constexpr quint32 kMaxHandoffBytes = 0x10000;

// <$XDG_RUNTIME_DIR or /tmp/vantora-<uid>>/vantora, made owner-only when missing and checked to
// be this user's own folder that no other account can change (platform::EnsureUserFolder);
// empty when no such folder can be had.
QString RuntimeFolder();
QString InstanceLockPath();
QString HandoffSocketPath();

enum class LockOutcome { kAcquired, kHeldByAnother, kUnavailable };

class InstanceLock {
 public:
  explicit InstanceLock(const QString& path);
  ~InstanceLock();
  LockOutcome TryAcquire();

 private:
  std::unique_ptr<QLockFile> lock_;
  bool held_ = false;
};

// The data of a hand-off message: the text in UTF-16 little-endian with one zero unit after it.
QByteArray EncodeHandoffText(const std::string& utf8);

// The receiver's rules for one message: accepted only with the tag, a byte count of at least
// 2, even and at most 65536, and a last unit of 0. An accepted message carries its text (lone
// surrogates replaced by U+FFFD) unless it is empty.
struct HandoffVerdict {
  bool accepted = false;
  std::optional<QString> text = std::nullopt;
};
// `byte_count` is the count the sender declared; `data` holds those bytes whenever the count is
// within the limit (a receiver never reads more).
HandoffVerdict ParseHandoff(quint32 tag, quint32 byte_count, const QByteArray& data);

// Serves hand-offs from processes of the same user. The handler runs on the GUI thread for each
// message and gives the answer sent back (TRUE or FALSE).
class HandoffServer : public QObject {
  Q_OBJECT

 public:
  using Handler = std::function<bool(quint32 tag, quint32 byte_count, const QByteArray& data)>;
  explicit HandoffServer(Handler handler, QObject* parent = nullptr);
  ~HandoffServer() override;
  // Replaces a socket left by an earlier run (the caller holds the instance lock).
  bool Listen(const QString& path);

 private:
  void Accept();
  void Serve(QLocalSocket* socket);

  Handler handler_;
  QLocalServer* server_;
};

struct HandoffResult {
  bool delivered = false;  // the first instance answered
  bool accepted = false;   // its answer was TRUE
};
// Connects (retrying while the first instance is still starting), checks the server's user,
// sends the message and waits for the answer, all within `timeout`.
HandoffResult SendHandoff(const QString& socket_path, quint32 tag, const QByteArray& data,
                          std::chrono::milliseconds timeout);

}  // namespace vantora::window
