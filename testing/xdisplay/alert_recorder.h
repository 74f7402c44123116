// Test support: alerts (notices) read as they come to show. A notice that closes on its own after
// two seconds can be gone before a walk of a program's accessibility tree reaches it when the
// machine is busy, since such a walk asks the program once per object. The recorder instead
// listens to the program's object events on a connection and thread of its own, and on each
// object that comes to show with the alert role reads its name, place and ancestors at once, a
// few calls in all, then follows its place while it shows (a notice comes to show in a page that
// may still be moving in), so a test can look at a notice that has already gone.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QRect>
#include <QString>
#include <QTimer>
#include <mutex>
#include <optional>
#include <vector>

namespace vantora::testing::xdisplay {

struct AccessibleNode {
  QString service;  // the program's connection to the bus
  QString path;     // the accessible object
};

// An alert as it was when it came to show.
struct ShownAlert {
  AccessibleNode node;
  QString name;
  // In screen coordinates: the last place it showed at, inside the window, so far (none while a
  // page it came to show in was still moving in from outside).
  QRect place;
  // It no longer shows (hidden, or gone with its page): `place` is where it last showed.
  bool gone = false;
  // Its place among the recorded alerts.
  size_t index = 0;
  // Its parent first, up to the program's root.
  std::vector<AccessibleNode> ancestors;
};

// Lives in a thread of its own (the registry starts it), where its connection's signals arrive.
class AlertRecorder : public QObject {
  Q_OBJECT

 public:
  // Connects to the bus at `address` and listens to every program's object events; false when
  // either fails. Called in the recorder's own thread.
  bool Listen(const QString& address, const QString& connection_name);
  void Stop();

  std::vector<ShownAlert> Alerts() const;

 public slots:
  void OnStateChanged(const QDBusMessage& message);
  void OnPropertyChange(const QDBusMessage& message);

 private:
  // Reads the object as an alert now, when it is one, and keeps what it read.
  void Read(const AccessibleNode& node, bool need_showing);
  // Reads again where each alert that is still visible shows.
  void Follow();
  // The object's states; none when it is gone.
  std::optional<std::vector<uint32_t>> States(const AccessibleNode& node) const;
  std::optional<QRect> Place(const AccessibleNode& node) const;
  std::optional<QDBusMessage> Call(QDBusMessage call) const;

  QString connection_name_;
  std::optional<QDBusConnection> bus_;
  QTimer follow_{this};  // a child, so it moves to the recorder's thread with it
  mutable std::mutex mu_;
  std::vector<ShownAlert> alerts_;
  // Those of `alerts_` still followed, by index.
  std::vector<size_t> followed_;
};

}  // namespace vantora::testing::xdisplay
