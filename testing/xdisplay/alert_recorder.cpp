/*
 * Keeps a growing list of alerts, fed by bus signals and refreshed by a timer. A state or name
 * signal leads to Read, which asks the sending program for the object's details and appends a
 * record; Follow then updates the place of the records still listed in `followed_` until they stop
 * being visible. Both run in the recorder's thread, while Alerts may be called from another, so
 * `mu_` guards `alerts_` and `followed_` and is not held during a bus call. Records are not
 * removed, which keeps the indexes in `followed_` valid.
 */
#include "testing/xdisplay/alert_recorder.h"

#include <QDBusArgument>
#include <QDBusVariant>
#include <QVariant>

#include "testing/xdisplay/atspi_names.h"

namespace vantora::testing::xdisplay {
namespace {

using namespace atspi::names;

const QString kEvents = QStringLiteral("org.a11y.atspi.Event.Object");
const QString kAlertRole = QStringLiteral("alert message");
constexpr int kCallLimitMs = 10000;
// States: on screen, and not hidden (though perhaps outside the window).
constexpr int kStateShowing = 25;
constexpr int kStateVisible = 30;
// Often enough to see where a notice comes to rest after a page's move, and seldom enough to
// cost the program nothing.
constexpr int kFollowMs = 50;

}  // namespace

// The timer has to be started in the thread its object lives in, hence the call from the
// recorder's own thread. The name is kept because Stop closes the connection by it.
bool AlertRecorder::Listen(const QString& address, const QString& connection_name) {
  connection_name_ = connection_name;
  QDBusConnection bus = QDBusConnection::connectToBus(address, connection_name);
  if (!bus.isConnected()) return false;
  bus_ = bus;
  follow_.setInterval(kFollowMs);
  QObject::connect(&follow_, &QTimer::timeout, this, [this] { Follow(); });
  follow_.start();
  // An empty service and path match every sender and object, so one subscription per signal covers
  // all programs.
  return bus.connect(QString(), QString(), kEvents, QStringLiteral("StateChanged"), this,
                     SLOT(OnStateChanged(QDBusMessage))) &&
         bus.connect(QString(), QString(), kEvents, QStringLiteral("PropertyChange"), this,
                     SLOT(OnPropertyChange(QDBusMessage)));
}

// Drops the recorder's own reference before closing the connection by name. A second call ends at
// the empty `bus_`, and the recorded alerts stay readable.
void AlertRecorder::Stop() {
  follow_.stop();
  if (!bus_) return;
  bus_.reset();
  QDBusConnection::disconnectFromBus(connection_name_);
}

std::vector<ShownAlert> AlertRecorder::Alerts() const {
  std::lock_guard lock(mu_);
  return alerts_;
}

void AlertRecorder::OnStateChanged(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (args.size() < 2 || args[0].toString() != QStringLiteral("showing") || args[1].toInt() != 1) {
    return;
  }
  // The signal itself says the object showed, so an alert that has stopped showing by the time its
  // states are read is still recorded, with an empty place.
  Read(AccessibleNode{message.service(), message.path()}, /*need_showing=*/false);
}

// A notice that shows already and takes a newer message changes only its name.
void AlertRecorder::OnPropertyChange(const QDBusMessage& message) {
  const QVariantList args = message.arguments();
  if (args.isEmpty() || args[0].toString() != QStringLiteral("accessible-name")) return;
  Read(AccessibleNode{message.service(), message.path()}, /*need_showing=*/true);
}

// The calls block this thread without running its event loop, so the next event waits for the
// one being read.
std::optional<QDBusMessage> AlertRecorder::Call(QDBusMessage call) const {
  if (!bus_) return std::nullopt;
  QDBusMessage reply = bus_->call(call, QDBus::Block, kCallLimitMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    return std::nullopt;
  }
  return reply;
}

// The role comes first, so an object that is no alert costs one call. A failed role, state or name
// read records nothing; a failed place or parent read still leaves a record, with an empty place
// or a shorter chain.
void AlertRecorder::Read(const AccessibleNode& node, bool need_showing) {
  std::optional<QDBusMessage> role = Call(
      QDBusMessage::createMethodCall(node.service, node.path, kAccessible, "GetRoleName"));
  if (!role || role->arguments()[0].toString() != kAlertRole) return;
  const std::optional<std::vector<uint32_t>> states = States(node);
  if (!states || (need_showing && !atspi::HasState(*states, kStateShowing))) return;
  ShownAlert alert{.node = node, .name = {}, .place = {}, .ancestors = {}};
  QDBusMessage get_name = QDBusMessage::createMethodCall(node.service, node.path, kProperties, "Get");
  get_name << kAccessible << QStringLiteral("Name");
  std::optional<QDBusMessage> name = Call(get_name);
  if (!name) return;
  alert.name = name->arguments()[0].value<QDBusVariant>().variant().toString();
  if (atspi::HasState(*states, kStateShowing)) alert.place = Place(node).value_or(QRect());
  AccessibleNode at = node;
  while (alert.ancestors.size() < atspi::kMostAncestors) {
    QDBusMessage get_parent =
        QDBusMessage::createMethodCall(at.service, at.path, kProperties, "Get");
    get_parent << kAccessible << QStringLiteral("Parent");
    std::optional<QDBusMessage> parent = Call(get_parent);
    if (!parent) break;
    std::optional<AccessibleNode> up =
        atspi::ParentIn(node.service, parent->arguments()[0].value<QDBusVariant>().variant());
    if (!up) break;
    at = *up;
    alert.ancestors.push_back(at);
  }
  // Locked only now, since each call above can block for up to `kCallLimitMs` and Alerts would
  // wait as long. If record 0 is followed and its object takes a new name, record 0 is marked
  // gone, record 1 is added and `followed_` goes from {0} to {1}.
  std::lock_guard lock(mu_);
  // The notice shows a newer message: the older one is gone from it.
  std::erase_if(followed_, [&](size_t index) {
    const bool same =
        alerts_[index].node.service == node.service && alerts_[index].node.path == node.path;
    if (same) alerts_[index].gone = true;
    return same;
  });
  alert.index = alerts_.size();
  followed_.push_back(alert.index);
  alerts_.push_back(std::move(alert));
}

// Works from a copy so that the lock is free during the calls.
void AlertRecorder::Follow() {
  std::vector<std::pair<size_t, AccessibleNode>> followed;
  {
    std::lock_guard lock(mu_);
    for (size_t index : followed_) followed.emplace_back(index, alerts_[index].node);
  }
  for (const auto& [index, node] : followed) {
    const std::optional<std::vector<uint32_t>> states = States(node);
    // Unreadable states count as not visible, which ends the following below.
    const bool visible = states && atspi::HasState(*states, kStateVisible);
    std::optional<QRect> place =
        visible && atspi::HasState(*states, kStateShowing) ? Place(node) : std::nullopt;
    std::lock_guard lock(mu_);
    // An alert that is visible but not showing, or whose rectangle is empty, keeps its last place
    // and stays followed.
    if (place && !place->isEmpty()) alerts_[index].place = *place;
    if (!visible) {
      alerts_[index].gone = true;
      std::erase(followed_, index);
    }
  }
}

std::optional<std::vector<uint32_t>> AlertRecorder::States(const AccessibleNode& node) const {
  std::optional<QDBusMessage> state =
      Call(QDBusMessage::createMethodCall(node.service, node.path, kAccessible, "GetState"));
  if (!state) return std::nullopt;
  return atspi::StatesIn(*state);
}

std::optional<QRect> AlertRecorder::Place(const AccessibleNode& node) const {
  QDBusMessage call =
      QDBusMessage::createMethodCall(node.service, node.path, kComponent, "GetExtents");
  call << kCoordinatesOfScreen;
  std::optional<QDBusMessage> extents = Call(call);
  if (!extents) return std::nullopt;
  return atspi::ExtentsIn(*extents);
}

}  // namespace vantora::testing::xdisplay
