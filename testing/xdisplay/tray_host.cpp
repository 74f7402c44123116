/*
 * Plays the desktop's side of the status notifier protocol, so a test can see and use a program's
 * tray icon. Watcher answers the calls that programs make and collects the items they register.
 * The TrayHost readers go the other way: they take such an item, query its bus name and path over
 * the same connection, and unpack the reply. Menu() and Activate() first ask the item where its
 * menu object is, and the ids from Menu() are what Activate() takes. A failed call or a value of
 * the wrong type comes back as nullopt or false.
 */
#include "testing/xdisplay/tray_host.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QVariantMap>

#include "testing/xdisplay/bus_call.h"

namespace vantora::testing::xdisplay {
namespace {

// Also the interface name of the signal the watcher sends.
const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemInterface = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenuInterface = QStringLiteral("com.canonical.dbusmenu");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// One layout node of a dbusmenu reply: (ia{sv}av); its children are variants holding nodes.
void ReadMenuNode(const QDBusArgument& node, std::vector<TrayHost::MenuEntry>* top, int depth) {
  // A QDBusArgument is read strictly in sequence, so the steps below must follow the order of the
  // signature.
  int id = 0;
  QVariantMap properties;
  node.beginStructure();
  node >> id >> properties;
  // Depth 0 is the menu's root, which is no entry itself; its children at depth 1 are the top
  // level.
  if (depth == 1) {
    TrayHost::MenuEntry entry;
    entry.id = id;
    entry.label = properties.value(QStringLiteral("label")).toString();
    // A menu may leave out properties that have their default value, so a missing "enabled" or
    // "visible" counts as true.
    entry.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
    entry.visible = properties.value(QStringLiteral("visible"), true).toBool();
    entry.separator = properties.value(QStringLiteral("type")).toString() == "separator";
    top->push_back(entry);
  }
  node.beginArray();
  while (!node.atEnd()) {
    QDBusVariant child;
    // Extracted even when it is not followed, because only this moves the reader on towards
    // atEnd().
    node >> child;
    if (depth < 1) ReadMenuNode(child.variant().value<QDBusArgument>(), top, depth + 1);
  }
  node.endArray();
  node.endStructure();
}

// An icon as pictures of its sizes, a(iiay): the pixels of each, one after another.
QByteArray ReadPixmaps(const QDBusArgument& icons) {
  QByteArray all;
  icons.beginArray();
  while (!icons.atEnd()) {
    int width = 0, height = 0;
    QByteArray pixels;
    icons.beginStructure();
    // The sizes are read to reach the pixels and then dropped: at four bytes a pixel, a 22x22 and
    // a 16x16 picture give 1936 + 1024 = 2960 bytes with no mark between them.
    icons >> width >> height >> pixels;
    icons.endStructure();
    all += pixels;
  }
  icons.endArray();
  return all;
}

}  // namespace

// org.kde.StatusNotifierWatcher with one host, this test, always registered.
class TrayHost::Watcher : public QDBusVirtualObject {
 public:
  // A virtual object has no meta-object to describe it, so this text has to be kept in step with
  // handleMessage() and Property() by hand.
  QString introspect(const QString&) const override {
    return QStringLiteral(
        "<interface name=\"org.kde.StatusNotifierWatcher\">"
        "<method name=\"RegisterStatusNotifierItem\"><arg name=\"service\" type=\"s\" "
        "direction=\"in\"/></method>"
        "<method name=\"RegisterStatusNotifierHost\"><arg name=\"service\" type=\"s\" "
        "direction=\"in\"/></method>"
        "<property name=\"RegisteredStatusNotifierItems\" type=\"as\" access=\"read\"/>"
        "<property name=\"IsStatusNotifierHostRegistered\" type=\"b\" access=\"read\"/>"
        "<property name=\"ProtocolVersion\" type=\"i\" access=\"read\"/>"
        "<signal name=\"StatusNotifierItemRegistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierItemUnregistered\"><arg type=\"s\"/></signal>"
        "<signal name=\"StatusNotifierHostRegistered\"/>"
        "</interface>");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    QDBusConnection bus(connection);
    const QString member = message.member();
    const QVariantList args = message.arguments();
    if (message.interface() == kPropertiesInterface && member == "Get" && args.size() == 2) {
      std::optional<QVariant> value = Property(args[1].toString());
      if (!value) return false;
      // Get answers with a variant; without the QDBusVariant wrapper the bare inner type would be
      // sent.
      bus.send(message.createReply(QVariant::fromValue(QDBusVariant(*value))));
      return true;
    }
    if (message.interface() == kPropertiesInterface && member == "GetAll") {
      QVariantMap all;
      for (const char* name :
           {"RegisteredStatusNotifierItems", "IsStatusNotifierHostRegistered", "ProtocolVersion"}) {
        // The dereference relies on Property() knowing each name in this list; a name added only
        // here would read an empty optional.
        all.insert(name, *Property(name));
      }
      bus.send(message.createReply(all));
      return true;
    }
    if (member == "RegisterStatusNotifierItem" && args.size() == 1) {
      // The argument is the item's bus name (its object at the usual path), or only the path,
      // the bus name then being the caller's.
      QString named = args[0].toString();
      Item item;
      // "/my/item" sent by ":1.7" gives ":1.7" and "/my/item"; "org.example.App" gives that name
      // and "/StatusNotifierItem".
      item.service = named.startsWith('/') ? message.service() : named;
      item.path = named.startsWith('/') ? named : QStringLiteral("/StatusNotifierItem");
      // Stored before the signal goes out, so a listener that then reads the property finds the
      // item. Registering twice lists it twice.
      items.push_back(item);
      bus.send(message.createReply());
      bus.send(QDBusMessage::createSignal(kWatcherPath, kWatcherService,
                                          QStringLiteral("StatusNotifierItemRegistered"))
               << item.service + item.path);
      return true;
    }
    // Another host is acknowledged but not recorded, as the property reports a host in any case.
    if (member == "RegisterStatusNotifierHost") {
      bus.send(message.createReply());
      return true;
    }
    return false;
  }

  std::vector<Item> items;

 private:
  std::optional<QVariant> Property(const QString& name) const {
    if (name == "IsStatusNotifierHostRegistered") return QVariant(true);
    if (name == "ProtocolVersion") return QVariant(0);
    if (name == "RegisteredStatusNotifierItems") {
      QStringList names;
      // The same joined form as in the signal, such as ":1.7/StatusNotifierItem".
      for (const Item& item : items) names << item.service + item.path;
      return QVariant(names);
    }
    return std::nullopt;
  }
};

TrayHost::TrayHost(QDBusConnection bus) : bus_(std::move(bus)), watcher_(new Watcher()) {
  // The object goes up before the name is requested, so a program that sees the name appear can
  // call it at once. A failed step skips the later ones.
  serving_ =
      bus_.isConnected() &&
      bus_.registerVirtualObject(kWatcherPath, watcher_.get(), QDBusConnection::SingleNode) &&
      bus_.registerService(kWatcherService);
}

TrayHost::~TrayHost() {
  // Both go before watcher_ is destroyed, giving up the name first so that it does not point to a
  // missing object.
  bus_.unregisterService(kWatcherService);
  bus_.unregisterObject(kWatcherPath);
}

// This is the live list: a later registration can reallocate it, so copy an Item that must last
// longer.
const std::vector<TrayHost::Item>& TrayHost::items() const { return watcher_->items; }

std::optional<QString> TrayHost::ToolTip(const Item& item) const {
  // (sa(iiay)ss): icon name, icon pixels, title, text.
  std::optional<QVariant> value =
      ReadBusProperty(bus_, item.service, item.path, kItemInterface, QStringLiteral("ToolTip"));
  if (!value || !value->canConvert<QDBusArgument>()) return std::nullopt;
  // Const matters: the const overloads of beginStructure() and its kin read, the others write.
  const QDBusArgument tip = value->value<QDBusArgument>();
  QString icon, title, text;
  tip.beginStructure();
  tip >> icon;
  // The result is unused, but the pictures must be consumed to reach the title.
  ReadPixmaps(tip);
  tip >> title >> text;
  tip.endStructure();
  return title;
}

std::optional<QByteArray> TrayHost::IconPixels(const Item& item) const {
  std::optional<QVariant> value =
      ReadBusProperty(bus_, item.service, item.path, kItemInterface, QStringLiteral("IconPixmap"));
  if (!value || !value->canConvert<QDBusArgument>()) return std::nullopt;
  // An item that offers no pictures gives an empty array, as distinct from nullopt for a failed
  // read.
  return ReadPixmaps(value->value<QDBusArgument>());
}

std::optional<QString> TrayHost::MenuPath(const Item& item) const {
  std::optional<QVariant> path =
      ReadBusProperty(bus_, item.service, item.path, kItemInterface, QStringLiteral("Menu"));
  if (!path || !path->canConvert<QDBusObjectPath>()) return std::nullopt;
  return path->value<QDBusObjectPath>().path();
}

std::optional<std::vector<TrayHost::MenuEntry>> TrayHost::Menu(const Item& item) const {
  std::optional<QString> path = MenuPath(item);
  if (!path) return std::nullopt;
  QDBusMessage call =
      QDBusMessage::createMethodCall(item.service, *path, kMenuInterface, "GetLayout");
  // Parent 0 is the root, -1 asks for all levels, and the empty list asks for all properties.
  call << 0 << -1 << QStringList();
  std::optional<QDBusMessage> reply = CallOnBus(bus_, call);
  // The reply holds a revision number and then the layout, which is used below.
  if (!reply || reply->arguments().size() < 2) return std::nullopt;
  std::vector<MenuEntry> entries;
  ReadMenuNode(reply->arguments()[1].value<QDBusArgument>(), &entries, 0);
  return entries;
}

bool TrayHost::Activate(const Item& item, int entry_id) const {
  std::optional<QString> path = MenuPath(item);
  if (!path) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(item.service, *path, kMenuInterface, "Event");
  // The types make up the signature of Event: int id, string, variant, and an unsigned timestamp,
  // which is why the last one is 0u.
  call << entry_id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
  // True means that a reply came, not that the program has finished acting on the click. Whether
  // the entry is enabled or visible is not checked here.
  return CallOnBus(bus_, call).has_value();
}

}  // namespace vantora::testing::xdisplay
