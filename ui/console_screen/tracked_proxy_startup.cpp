/*
 * Opens the control in a coroutine, one attempt at a time, and ends each attempt with either a
 * console or a failure text. The constructor and retryRead() enter through the same guard.
 */
#include "ui/console_screen/tracked_proxy_startup.h"

#include <QPointer>
#include <utility>

namespace vantora::ui::console {

TrackedProxyStartup::TrackedProxyStartup(OpenControl openControl, BuildHome buildHome,
                                         QObject* parent)
    : QObject(parent), open_(std::move(openControl)), build_home_(std::move(buildHome)) {
  retryRead();
}

TrackedProxyStartup::~TrackedProxyStartup() = default;

QString TrackedProxyStartup::failure() const {
  return failure_.value_or(QString::fromUtf8("Открытие не подтверждено."));
}

void TrackedProxyStartup::retryRead() { (void)RetryRead(); }

Task<void> TrackedProxyStartup::RetryRead() {
  if (busy_ || control_) co_return {};
  // The object can be destroyed while the coroutine is suspended, so members may be used after the
  // co_await only once this pointer is found non-null.
  QPointer<TrackedProxyStartup> alive(this);
  busy_ = true;
  failure_.reset();
  emit changed();
  const Outcome<std::shared_ptr<TrackedProxyHostControl>> opened = co_await Catch(open_());
  // Results that arrive after the route was closed are dropped.
  if (!alive) co_return {};
  if (opened && *opened) {
    control_ = *opened;
    console_ = build_home_(control_);
  } else {
    // An opening that succeeds with a null control counts as a failure and gets its own error.
    failure_ = startupFailureText(opened ? TrackedError("tracked_proxy_unavailable")
                                         : opened.error());
  }
  busy_ = false;
  emit changed();
  co_return {};
}

}  // namespace vantora::ui::console
