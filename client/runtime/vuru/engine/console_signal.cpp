#include "client/runtime/vuru/engine/console_signal.h"

#include <charconv>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/context/done_signal.h"
#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/process/console.h"
#include "client/runtime/platform/process/stop_signal.h"

namespace vantora::vuru {
namespace {

Error InvalidTarget() {
  return Error::Win(win::kErrorInvalidParameter, "vuru xray signal: one process id expected");
}

}  // namespace

Result<uint32_t> parseVuruSignalTarget(std::span<const std::string> args) {
  if (args.size() != 1) return InvalidTarget();
  const std::string& text = args[0];
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return InvalidTarget();
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return InvalidTarget();
  return value;
}

Status runVuruXraySignal(std::span<const std::string> args) {
  Result<uint32_t> target = parseVuruSignalTarget(args);
  if (!target) return target.error();
  // A number beyond the platform's process ids names no process: AttachConsole refuses it.
  const auto pid =
      static_cast<platform::ProcessId>(*target > 0x7fffffffU ? 0 : static_cast<int64_t>(*target));
  Result<platform::ConsoleAttachment> console = platform::AttachConsole(pid);
  if (!console) return console.error();

  // The one-slot mark: the first event of any kind sets it; the helper itself must survive the
  // break it sends, so every event counts as handled.
  DoneSignal mark;
  Result<platform::StopSignalWatch> watch = platform::OnStopSignal([mark](platform::StopEvent) {
    mark.Fire();
    return true;
  });
  if (!watch) return watch.error();
  Status result = console->Break();
  if (result) {
    ScopedContext wait = WithTimeout(Context::Background(), kVuruSignalConfirmWait);
    if (!mark.Wait(wait.ctx)) result = Error(kVuruSignalUnconfirmed);
  }
  // Leave the console while the handler still stands, so no late event can end the helper.
  IgnoreError(console->Detach());  // the helper exits next; its group no longer matters
  return result;
}

}  // namespace vantora::vuru
