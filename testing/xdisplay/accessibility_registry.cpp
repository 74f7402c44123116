#include "testing/xdisplay/accessibility_registry.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <deque>

#include "testing/xdisplay/bus_call.h"

namespace vantora::testing::xdisplay {
namespace {

const QString kBusService = QStringLiteral("org.a11y.Bus");
const QString kBusPath = QStringLiteral("/org/a11y/bus");
const QString kRegistryService = QStringLiteral("org.a11y.atspi.Registry");
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kComponent = QStringLiteral("org.a11y.atspi.Component");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

constexpr uint32_t kCoordinatesOfScreen = 0;
// A bound on a search, so a tree that grows while it is walked still ends.
constexpr size_t kMostNodes = 20000;

}  // namespace

// Both services on one object tree: the launcher's address and status, and the registry's
// socket a program embeds its root in.
class AccessibilityRegistry::Services : public QDBusVirtualObject {
 public:
  explicit Services(QString address) : address_(std::move(address)) {}

  QString introspect(const QString& path) const override {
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

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    QDBusConnection bus(connection);
    const QString member = message.member();
    const QVariantList args = message.arguments();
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
    if (message.path() == kRootPath && member == "Embed" && args.size() == 1) {
      const QDBusArgument plug = args[0].value<QDBusArgument>();
      QString service;
      QDBusObjectPath path;
      plug.beginStructure();
      plug >> service >> path;
      plug.endStructure();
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

  std::vector<Node> applications;

 private:
  QString address_;
};

AccessibilityRegistry::AccessibilityRegistry(QDBusConnection bus, QString bus_address)
    : bus_(std::move(bus)), services_(new Services(std::move(bus_address))) {
  serving_ = bus_.isConnected() &&
             bus_.registerVirtualObject(kBusPath, services_.get(), QDBusConnection::SingleNode) &&
             bus_.registerVirtualObject(kRootPath, services_.get(), QDBusConnection::SingleNode) &&
             bus_.registerService(kRegistryService) && bus_.registerService(kBusService);
}

AccessibilityRegistry::~AccessibilityRegistry() {
  bus_.unregisterService(kBusService);
  bus_.unregisterService(kRegistryService);
  bus_.unregisterObject(kRootPath);
  bus_.unregisterObject(kBusPath);
}

const std::vector<AccessibilityRegistry::Node>& AccessibilityRegistry::applications() const {
  return services_->applications;
}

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

bool AccessibilityRegistry::HasState(const Node& node, int state) const {
  // The states are a bit set over two 32-bit words.
  QDBusMessage call =
      QDBusMessage::createMethodCall(node.service, node.path, kAccessible, "GetState");
  std::optional<QDBusMessage> reply = CallOnBus(bus_, call);
  if (!reply || reply->arguments().isEmpty()) return false;
  const QDBusArgument words = reply->arguments()[0].value<QDBusArgument>();
  std::vector<uint32_t> states;
  words.beginArray();
  while (!words.atEnd()) {
    uint32_t word = 0;
    words >> word;
    states.push_back(word);
  }
  words.endArray();
  size_t word = static_cast<size_t>(state) / 32;
  return word < states.size() && (states[word] & (1u << (state % 32))) != 0;
}

std::optional<QRect> AccessibilityRegistry::Extents(const Node& node) const {
  QDBusMessage call =
      QDBusMessage::createMethodCall(node.service, node.path, kComponent, "GetExtents");
  call << kCoordinatesOfScreen;
  std::optional<QDBusMessage> reply = CallOnBus(bus_, call);
  if (!reply || reply->arguments().isEmpty()) return std::nullopt;
  const QDBusArgument box = reply->arguments()[0].value<QDBusArgument>();
  int x = 0, y = 0, width = 0, height = 0;
  box.beginStructure();
  box >> x >> y >> width >> height;
  box.endStructure();
  return QRect(x, y, width, height);
}

void AccessibilityRegistry::Walk(const Node& from,
                                 const std::function<bool(const Node&)>& visit) const {
  std::deque<Node> queue{from};
  size_t seen = 0;
  while (!queue.empty() && seen++ < kMostNodes) {
    Node node = queue.front();
    queue.pop_front();
    if (visit(node)) return;
    for (Node& child : Children(node)) queue.push_back(std::move(child));
  }
}

std::optional<AccessibilityRegistry::Node> AccessibilityRegistry::Find(const Node& from,
                                                                       const QString& name) const {
  std::optional<Node> found;
  Walk(from, [&](const Node& node) {
    if (Name(node) == name && HasState(node, kStateShowing)) found = node;
    return found.has_value();
  });
  return found;
}

std::optional<AccessibilityRegistry::Node> AccessibilityRegistry::FindStartingWith(
    const Node& from, const QString& prefix) const {
  std::optional<Node> found;
  Walk(from, [&](const Node& node) {
    if (Name(node).value_or(QString()).startsWith(prefix) && HasState(node, kStateShowing)) {
      found = node;
    }
    return found.has_value();
  });
  return found;
}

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
    return false;
  });
  return found;
}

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

}  // namespace vantora::testing::xdisplay
