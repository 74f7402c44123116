/*
 * Plays both accessibility services, the launcher and the registry, on one bus connection, and
 * reads the trees of the programs that embed themselves there. Calls from programs reach Services,
 * which answers them and keeps the embedded roots and the listener list. The outer class goes the
 * other way: it asks a program about a node by bus calls, and its searches put their tests on the
 * breadth-first Walk. RecordAlerts joins the two sides, since it publishes a listener through
 * Services and then waits until the programs have fetched it.
 */
#include "testing/xdisplay/accessibility_registry.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <deque>

#include "testing/xdisplay/atspi_names.h"
#include "testing/xdisplay/bus_call.h"

namespace vantora::testing::xdisplay {
namespace {

using namespace atspi::names;

const QString kBusService = QStringLiteral("org.a11y.Bus");
const QString kBusPath = QStringLiteral("/org/a11y/bus");
const QString kRegistryService = QStringLiteral("org.a11y.atspi.Registry");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kRegistryPath = QStringLiteral("/org/a11y/atspi/registry");
// The same text as kRegistryService, used here as the interface of the signal that RecordAlerts
// sends.
const QString kRegistry = QStringLiteral("org.a11y.atspi.Registry");
const QString kKeyboardPath = QStringLiteral("/org/a11y/atspi/registry/deviceeventcontroller");
// Every object event: what a program sends once a listener has asked for it.
const QString kObjectEvents = QStringLiteral("object:");

// A bound on a search, so a tree that grows while it is walked still ends.
constexpr size_t kMostNodes = 20000;
using atspi::kMostAncestors;

}  // namespace

namespace registry_bus {

// One listener as the registry lists them: its connection and the events it takes.
struct EventListener {
  QString bus;
  QString event;
};

// Written as a structure of two strings, so a list of listeners goes out as a(ss), the type that
// introspect declares for GetRegisteredEvents. Both operators must keep the same field order.
QDBusArgument& operator<<(QDBusArgument& out, const EventListener& listener) {
  out.beginStructure();
  out << listener.bus << listener.event;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, EventListener& listener) {
  in.beginStructure();
  in >> listener.bus >> listener.event;
  in.endStructure();
  return in;
}

}  // namespace registry_bus
}  // namespace vantora::testing::xdisplay

// The macro has to stand at global scope, which is why the namespace closes and reopens around it.
// It must also come before the first QVariant::fromValue of a listener.
Q_DECLARE_METATYPE(vantora::testing::xdisplay::registry_bus::EventListener)

namespace vantora::testing::xdisplay {

using registry_bus::EventListener;

// Both services on one object tree: the launcher's address and status, and the registry's
// socket a program embeds its root in.
class AccessibilityRegistry::Services : public QDBusVirtualObject {
 public:
  explicit Services(QString address) : address_(std::move(address)) {}

  QString introspect(const QString& path) const override {
    if (path == kRegistryPath) {
      return QStringLiteral(
          "<interface name=\"org.a11y.atspi.Registry\"><method name=\"GetRegisteredEvents\">"
          "<arg type=\"a(ss)\" direction=\"out\"/></method></interface>");
    }
    if (path == kKeyboardPath) {
      return QStringLiteral(
          "<interface name=\"org.a11y.atspi.DeviceEventController\">"
          "<method name=\"NotifyListenersSync\"><arg type=\"(uiuuisb)\" direction=\"in\"/>"
          "<arg type=\"b\" direction=\"out\"/></method></interface>");
    }
    if (path == kBusPath) {
      return QStringLiteral(
          "<interface name=\"org.a11y.Bus\"><method name=\"GetAddress\">"
          "<arg type=\"s\" direction=\"out\"/></method></interface>"
          "<interface name=\"org.a11y.Status\">"
          "<property name=\"IsEnabled\" type=\"b\" access=\"readwrite\"/>"
          "<property name=\"ScreenReaderEnabled\" type=\"b\" access=\"readwrite\"/>"
          "</interface>");
    }
    return QStringLiteral(
        "<interface name=\"org.a11y.atspi.Socket\"><method name=\"Embed\">"
        "<arg type=\"(so)\" direction=\"in\"/><arg type=\"(so)\" direction=\"out\"/></method>"
        "<method name=\"Unembed\"><arg type=\"(so)\" direction=\"in\"/></method></interface>");
  }

  // Path and member together choose the answer. True means a reply has been sent; false leaves the
  // message unhandled, so the caller gets an error from QtDBus. The connection comes in const
  // while send is not, hence the copy, which refers to the same connection.
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    QDBusConnection bus(connection);
    const QString member = message.member();
    const QVariantList args = message.arguments();
    if (message.path() == kRegistryPath && member == "GetRegisteredEvents") {
      // RecordAlerts watches this count to learn when the running programs have taken the new
      // list.
      ++listener_fetches;
      bus.send(message.createReply(QVariant::fromValue(listeners)));
      return true;
    }
    // A program that sends its object events also offers each key to the registry's keyboard
    // listeners first; there are none, so the key goes on to the program at once.
    if (message.path() == kKeyboardPath && member == "NotifyListenersSync") {
      bus.send(message.createReply(false));
      return true;
    }
    if (message.path() == kBusPath) {
      if (member == "GetAddress") {
        bus.send(message.createReply(address_));
        return true;
      }
      if (message.interface() == kProperties && member == "Get" && args.size() == 2) {
        // Accessibility is on, as with a screen reader running.
        bus.send(message.createReply(QVariant::fromValue(QDBusVariant(true))));
        return true;
      }
      if (message.interface() == kProperties && member == "GetAll") {
        bus.send(message.createReply(QVariantMap{{QStringLiteral("IsEnabled"), true},
                                                 {QStringLiteral("ScreenReaderEnabled"), true}}));
        return true;
      }
      return false;
    }
    // The one argument is the program's root as a (so) structure, a service name and an object
    // path. The reply has the same shape and names the registry's root.
    if (message.path() == kRootPath && member == "Embed" && args.size() == 1) {
      // Const matters here: on a const QDBusArgument beginStructure opens a structure for reading,
      // on a non-const one it starts writing, as for the parent below.
      const QDBusArgument plug = args[0].value<QDBusArgument>();
      QString service;
      QDBusObjectPath path;
      plug.beginStructure();
      plug >> service >> path;
      plug.endStructure();
      // A program may leave the service name empty; the sender's own bus name then stands in, so
      // that later calls to the node have a destination.
      applications.push_back(Node{service.isEmpty() ? message.service() : service, path.path()});
      // The registry's own root as the program's parent.
      QDBusArgument parent;
      parent.beginStructure();
      parent << bus.baseService() << QDBusObjectPath(kRootPath);
      parent.endStructure();
      bus.send(message.createReply(QVariant::fromValue(parent)));
      return true;
    }
    if (message.path() == kRootPath && member == "Unembed") {
      bus.send(message.createReply());
      return true;
    }
    return false;
  }

  // Embedded roots in the order in which they arrived.
  std::vector<Node> applications;
  // Empty until RecordAlerts fills it, so programs that ask earlier are told of no listeners.
  QList<EventListener> listeners;
  // How many times a program has asked for the listeners.
  int listener_fetches = 0;

 private:
  QString address_;
};

// The address is copied into bus_address_ and then moved into Services. Members initialise in the
// order of their declaration, so bus_address_ must stay declared ahead of services_, or it would
// copy a moved-from string.
AccessibilityRegistry::AccessibilityRegistry(QDBusConnection bus, QString bus_address)
    : bus_(std::move(bus)), bus_address_(bus_address), services_(new Services(std::move(bus_address))) {
  // QtDBus can marshal the listener list in a reply only once both the element and the list type
  // are registered.
  qDBusRegisterMetaType<EventListener>();
  qDBusRegisterMetaType<QList<EventListener>>();
  // The names are claimed last, so whoever sees them on the bus finds the objects already
  // answering. The chain stops at the first failure and leaves serving_ false. SingleNode keeps
  // each registration to its exact path, which leaves the keyboard path free to be registered
  // below the registry path.
  serving_ = bus_.isConnected() &&
             bus_.registerVirtualObject(kBusPath, services_.get(), QDBusConnection::SingleNode) &&
             bus_.registerVirtualObject(kRootPath, services_.get(), QDBusConnection::SingleNode) &&
             bus_.registerVirtualObject(kRegistryPath, services_.get(),
                                        QDBusConnection::SingleNode) &&
             bus_.registerVirtualObject(kKeyboardPath, services_.get(),
                                        QDBusConnection::SingleNode) &&
             bus_.registerService(kRegistryService) && bus_.registerService(kBusService);
}

// The recorder lives on its own thread, so Stop runs there, and the blocking call waits for it
// before the thread is told to quit. Called from the recorder's thread, this would deadlock. The
// thread must have ended before the members are destroyed.
AccessibilityRegistry::~AccessibilityRegistry() {
  if (recorder_) {
    QMetaObject::invokeMethod(recorder_.get(), [this] { recorder_->Stop(); },
                              Qt::BlockingQueuedConnection);
    recorder_thread_.quit();
    recorder_thread_.wait();
  }
  bus_.unregisterObject(kKeyboardPath);
  bus_.unregisterObject(kRegistryPath);
  bus_.unregisterService(kBusService);
  bus_.unregisterService(kRegistryService);
  bus_.unregisterObject(kRootPath);
  bus_.unregisterObject(kBusPath);
}

// The reference is to the live list: a later Embed appends to it and may move its elements, so
// copy a Node that has to outlast event processing.
const std::vector<AccessibilityRegistry::Node>& AccessibilityRegistry::applications() const {
  return services_->applications;
}

// Empty for a leaf and also when the call fails or returns nothing, so callers can't tell the two
// apart.
std::vector<AccessibilityRegistry::Node> AccessibilityRegistry::Children(const Node& node) const {
  QDBusMessage call =
      QDBusMessage::createMethodCall(node.service, node.path, kAccessible, "GetChildren");
  std::optional<QDBusMessage> reply = CallOnBus(bus_, call);
  std::vector<Node> children;
  if (!reply || reply->arguments().isEmpty()) return children;
  const QDBusArgument list = reply->arguments()[0].value<QDBusArgument>();
  list.beginArray();
  while (!list.atEnd()) {
    QString service;
    QDBusObjectPath path;
    list.beginStructure();
    list >> service >> path;
    list.endStructure();
    children.push_back(Node{service, path.path()});
  }
  list.endArray();
  return children;
}

// No value means the read failed; a node whose name is empty still gives a value, an empty string.
std::optional<QString> AccessibilityRegistry::Name(const Node& node) const {
  std::optional<QVariant> name =
      ReadBusProperty(bus_, node.service, node.path, kAccessible, QStringLiteral("Name"));
  if (!name) return std::nullopt;
  return name->toString();
}

std::optional<QString> AccessibilityRegistry::RoleName(const Node& node) const {
  QDBusMessage call =
      QDBusMessage::createMethodCall(node.service, node.path, kAccessible, "GetRoleName");
  std::optional<QDBusMessage> reply = CallOnBus(bus_, call);
  if (!reply || reply->arguments().isEmpty()) return std::nullopt;
  return reply->arguments()[0].toString();
}

// False also covers a program that did not answer, so it does not prove that the state is off.
bool AccessibilityRegistry::HasState(const Node& node, int state) const {
  QDBusMessage call =
      QDBusMessage::createMethodCall(node.service, node.path, kAccessible, "GetState");
  std::optional<QDBusMessage> reply = CallOnBus(bus_, call);
  if (!reply || reply->arguments().isEmpty()) return false;
  return atspi::HasState(atspi::StatesIn(*reply), state);
}

// Asks for screen coordinates, so that rectangles from different windows can be compared directly.
std::optional<QRect> AccessibilityRegistry::Extents(const Node& node) const {
  QDBusMessage call =
      QDBusMessage::createMethodCall(node.service, node.path, kComponent, "GetExtents");
  call << kCoordinatesOfScreen;
  std::optional<QDBusMessage> reply = CallOnBus(bus_, call);
  if (!reply || reply->arguments().isEmpty()) return std::nullopt;
  return atspi::ExtentsIn(*reply);
}

// Visits `from` itself first, then level by level, until `visit` returns true. No record of
// visited nodes is kept, so a node reachable in two ways is visited twice.
void AccessibilityRegistry::Walk(const Node& from,
                                 const std::function<bool(const Node&)>& visit) const {
  std::deque<Node> queue{from};
  size_t seen = 0;
  // With the bound at 20000, the last visit happens with `seen` at 19999 before the increment; the
  // next test, 20000 < 20000, ends the walk. This also ends a tree that loops back on itself.
  while (!queue.empty() && seen++ < kMostNodes) {
    Node node = queue.front();
    queue.pop_front();
    if (visit(node)) return;
    // Children are fetched only after the visit, so the node that ends a search costs no further
    // call.
    for (Node& child : Children(node)) queue.push_back(std::move(child));
  }
}

// Returns the match nearest to `from`, as the walk goes by levels. A node that has the name but
// isn't showing is passed over and the search goes on.
std::optional<AccessibilityRegistry::Node> AccessibilityRegistry::Find(const Node& from,
                                                                       const QString& name) const {
  std::optional<Node> found;
  Walk(from, [&](const Node& node) {
    // The state is asked only where the name matches, which saves a bus call on the other nodes. A
    // name that could not be read equals no string.
    if (Name(node) == name && HasState(node, kStateShowing)) found = node;
    return found.has_value();
  });
  return found;
}

std::optional<AccessibilityRegistry::Node> AccessibilityRegistry::FindStartingWith(
    const Node& from, const QString& prefix) const {
  std::optional<Node> found;
  Walk(from, [&](const Node& node) {
    // An unreadable name counts as empty and so fails against any non-empty prefix.
    if (Name(node).value_or(QString()).startsWith(prefix) && HasState(node, kStateShowing)) {
      found = node;
    }
    return found.has_value();
  });
  return found;
}

// Judges by geometry instead of the showing state: a match needs a rectangle with some area. A 0
// by 0 node of that name is skipped and the walk continues.
std::optional<AccessibilityRegistry::Node> AccessibilityRegistry::FindPlaced(
    const Node& from, const QString& name) const {
  std::optional<Node> found;
  Walk(from, [&](const Node& node) {
    if (Name(node) != name) return false;
    std::optional<QRect> extents = Extents(node);
    if (extents && !extents->isEmpty()) found = node;
    return found.has_value();
  });
  return found;
}

std::vector<AccessibilityRegistry::Node> AccessibilityRegistry::FindAll(const Node& from,
                                                                        const QString& name) const {
  std::vector<Node> found;
  Walk(from, [&](const Node& node) {
    if (Name(node) == name && HasState(node, kStateShowing)) found.push_back(node);
    // Never stops the walk, so the whole tree is searched up to the node bound and matches come in
    // breadth-first order.
    return false;
  });
  return found;
}

// A node is identified by service and path together, since two programs may use the same path. A
// node contains itself, because the walk starts at `ancestor`.
bool AccessibilityRegistry::Contains(const Node& ancestor, const Node& node) const {
  bool found = false;
  Walk(ancestor, [&](const Node& at) {
    found = at.service == node.service && at.path == node.path;
    return found;
  });
  return found;
}

std::optional<AccessibilityRegistry::Node> AccessibilityRegistry::FindRole(
    const Node& from, const QString& role, const QString& name) const {
  std::optional<Node> found;
  Walk(from, [&](const Node& node) {
    // Ordered so that a wrong name ends the test after one call and a wrong role after two.
    if (Name(node) == name && RoleName(node) == role && HasState(node, kStateShowing)) {
      found = node;
    }
    return found.has_value();
  });
  return found;
}

std::vector<AccessibilityRegistry::Node> AccessibilityRegistry::WithState(const Node& from,
                                                                          int state) const {
  std::vector<Node> found;
  Walk(from, [&](const Node& node) {
    if (HasState(node, state)) found.push_back(node);
    return false;
  });
  return found;
}

// Nearest parent first, without the node itself. The climb ends when a parent can't be read or
// ParentIn gives none, and the bound ends a chain of parents that loops.
std::vector<AccessibilityRegistry::Node> AccessibilityRegistry::Ancestors(const Node& node) const {
  std::vector<Node> ancestors;
  Node at = node;
  while (ancestors.size() < kMostAncestors) {
    std::optional<QVariant> parent =
        ReadBusProperty(bus_, at.service, at.path, kAccessible, QStringLiteral("Parent"));
    if (!parent) break;
    std::optional<Node> up = atspi::ParentIn(node.service, *parent);
    if (!up) break;
    at = *up;
    ancestors.push_back(at);
  }
  return ancestors;
}

// Works in a fixed order: the recorder listens first, then the listener is published, then the
// programs are told, and last comes the wait for them to fetch the list. Alerts sent right after a
// fetch thus find the recorder listening.
bool AccessibilityRegistry::RecordAlerts() {
  if (recorder_) return true;
  recorder_ = std::make_unique<AlertRecorder>();
  // Moved before the thread starts, so that the calls queued to the recorder run on that thread.
  recorder_->moveToThread(&recorder_thread_);
  recorder_thread_.start();
  bool listening = false;
  const QString name = QStringLiteral("alert-recorder ") + bus_address_;
  // The blocking call keeps this frame alive until Listen has returned, which makes the captured
  // references valid and `listening` ready to read.
  QMetaObject::invokeMethod(
      recorder_.get(), [&] { listening = recorder_->Listen(bus_address_, name); },
      Qt::BlockingQueuedConnection);
  if (!listening) return false;
  // Set before the signal goes out, because a program that reacts to it must already find the
  // entry in the list.
  services_->listeners = {EventListener{bus_.baseService(), kObjectEvents}};
  // Each running program asks for the listeners again when it hears of a new one.
  const int fetched = services_->listener_fetches;
  QDBusMessage registered =
      QDBusMessage::createSignal(kRegistryPath, kRegistry, QStringLiteral("EventListenerRegistered"));
  registered << bus_.baseService() << kObjectEvents;
  if (!bus_.send(registered)) return false;
  // With no program embedded this is 0, and the wait below is over at once.
  const int programs = static_cast<int>(services_->applications.size());
  QDeadlineTimer deadline(kBusCallLimitMs);
  while (services_->listener_fetches - fetched < programs) {
    if (deadline.hasExpired()) return false;
    // The fetches are answered in handleMessage as events are processed, so this wait has to run
    // the event loop instead of sleeping. Each turn is limited to 20 ms, after which the deadline
    // is checked again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// Without an earlier RecordAlerts call there is no recorder, and the result is an empty list, not
// an error.
std::vector<ShownAlert> AccessibilityRegistry::ShownAlerts() const {
  if (!recorder_) return {};
  return recorder_->Alerts();
}

}  // namespace vantora::testing::xdisplay
