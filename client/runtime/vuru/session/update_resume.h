// The update resume record `update-resume.json` in the engine work folder: written just before a
// self-update replaces the host, read once at the next host start to connect again by itself.
// The record never holds the subscription link: the link stays in the host's sealed subscription
// store, and the resume takes it from there.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "client/runtime/internal/context/clock.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/profile/subscription/store.h"
#include "client/runtime/vuru/session/vuru_vpn.h"

namespace vantora::vuru {

inline constexpr std::string_view kVuruUpdateResumeFile = "update-resume.json";
inline constexpr std::string_view kVuruUpdateResumeSchemaMismatch = "update_resume_schema_mismatch";
inline constexpr std::string_view kVuruSubscriptionFolder = "vuru-subscription";
// The connect parameters are at most 64 KiB; the rest of the record is small.
inline constexpr size_t kVuruUpdateResumeMaxBytes = 128 * 1024;
inline constexpr Duration kVuruResumeConnectDelay = std::chrono::milliseconds(500);
inline constexpr Duration kVuruResumeConnectBudget = std::chrono::seconds(60);

struct vuruUpdateResume {
  int schema = 1;
  WallTime savedAt;
  bool wasConnected = false;
  bool autoConnect = false;
  bool strictMode = false;
  // The last successful connect's parameters without `subscriptionUrl` (a JSON object), or empty.
  std::string params;
};

// Two-space indentation: schema, savedAt (RFC 3339 UTC, nanoseconds without trailing zeros),
// wasConnected, autoConnect (only when true), strictMode, params (only when present).
Result<std::string> EncodeVuruUpdateResume(const vuruUpdateResume& record);
// Members it does not know are ignored; a schema other than 1 fails with
// kVuruUpdateResumeSchemaMismatch.
Result<vuruUpdateResume> DecodeVuruUpdateResume(std::string_view text);

// The connect parameters with `subscriptionUrl` taken out (its copies wiped), or empty when
// `params` is not an object.
std::string VuruParamsWithoutLink(std::string_view params);

// Records the session before an update: nothing without a session; the file removed when the
// session is down and autoconnect is off; otherwise the record, written atomically.
Status saveVuruUpdateResume(const fs::Folder& work_root, VuruVPN* session,
                            Clock& clock = Clock::System());
// The record, or the read, decoding or schema error (a missing file included).
Result<vuruUpdateResume> loadVuruUpdateResume(const fs::Folder& work_root);

// The reconnect a record asks for, started after kVuruResumeConnectDelay on the clock and given
// kVuruResumeConnectBudget. Joined (and cut short) on destruction.
class VuruUpdateResumer {
 public:
  explicit VuruUpdateResumer(Clock& clock = Clock::System())
      : life_(WithCancel(Context::Background(clock))) {}
  ~VuruUpdateResumer();
  VuruUpdateResumer(const VuruUpdateResumer&) = delete;
  VuruUpdateResumer& operator=(const VuruUpdateResumer&) = delete;

  // Acts on the record once: it is removed whenever it could be read; a connect starts when the
  // session was up or autoconnect is on and there are parameters to connect with (the record's,
  // with the stored subscription's link). Returns whether a connect was started.
  bool checkAndTriggerUpdateResume(std::shared_ptr<VuruVPN> session, const fs::Folder& work_root,
                                   const profile::subscription::Store* store);
  // Waits for the started connect to return (for tests and the host's stop).
  void Join();

 private:
  ScopedContext life_;
  std::jthread task_;
};

// Opens the subscription store in `vuru-subscription` of the work folder (without it the record's
// parameters cannot get a link) and runs the check.
bool startServiceVuruUpdateResume(VuruUpdateResumer& resumer, std::shared_ptr<VuruVPN> session,
                                  const fs::Folder& work_root);

}  // namespace vantora::vuru
