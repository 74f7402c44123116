/*
 * Holds at most one start-up gate for the route and puts together the gate of the desktop client.
 * open() takes a gate from the factory and finish() gives it up, and gateChanged is emitted only
 * when the gate has really changed. MakeDesktopGate supplies two steps: opening a tracked control,
 * then building a console over it.
 */
#include "ui/console_screen/diagnostics_route.h"

#include <utility>

#include "ui/console/native_host_control.h"
#include "ui/diagnostics/native_diagnostics.h"

namespace vantora::ui::console {
namespace {

// The view may still show the gate while the route closes: it goes once control is back at the
// event loop.
void DisposeLater(TrackedProxyStartup* gate) {
  if (gate != nullptr) gate->deleteLater();
}

}  // namespace

DiagnosticsRoute::DiagnosticsRoute(GateFactory factory, QObject* parent)
    : QObject(parent), factory_(std::move(factory)), gate_(nullptr, &DisposeLater) {}

DiagnosticsRoute::~DiagnosticsRoute() = default;

void DiagnosticsRoute::open() {
  if (gate_ || !factory_) return;
  // The factory's pointer has the default deleter, so ownership passes as a raw pointer to gate_,
  // which deletes through DisposeLater.
  gate_.reset(factory_().release());
  if (gate_) emit gateChanged();
}

void DiagnosticsRoute::finish() {
  if (!gate_) return;
  gate_.reset();
  emit gateChanged();
}

std::unique_ptr<TrackedProxyStartup> MakeDesktopGate(StrictModeService* strict) {
  auto open = [] {
    return TrackedProxyHostControl::openDesktop(std::make_shared<NativeHostControl>());
  };
  auto build = [strict](std::shared_ptr<TrackedProxyHostControl> control) {
    // The check callback shares ownership, which keeps this object alive as long as the console
    // holds the callback.
    auto diagnostics = std::make_shared<diagnostics::NativeDiagnostics>();
    return std::make_unique<HomeScreen>(HomeScreen::Options{
        .control = std::move(control),
        .check = [diagnostics](std::function<void(diagnostics::LocalCheckResult)> done) {
          diagnostics->check(std::move(done));
        },
        .vuruService = strict});
  };
  return std::make_unique<TrackedProxyStartup>(open, build);
}

}  // namespace vantora::ui::console
