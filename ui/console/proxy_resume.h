// The resume handle of a tracked proxy operation and its store: one protected slot per user kept
// by `vantora-core --resume-metadata <load|save|clear>`, one child per call with a minimal
// environment. The handle is stored before the service hears of an operation and removed only
// once the service has proven the operation closed.
#pragma once

#include <QtGlobal>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "ui/console/console_task.h"

namespace vantora::ui::console {

struct ProxyResumeHandle {
  std::string hostEpoch;
  std::string requestKey;
  std::optional<std::string> operationId;

  bool valid() const;
  // {"schema":1,"scope":"proxy_resume_handle","hostEpoch":…,"requestKey":…[,"operationId":…]}
  std::string ToJson() const;
  bool operator==(const ProxyResumeHandle&) const = default;
};

// The strict reader of a stored handle: "invalid_resume_handle" for anything else.
Outcome<ProxyResumeHandle> ParseProxyResumeHandle(const nlohmann::json& value);

inline constexpr qint64 kMaxResumeReportBytes = 8192;
inline constexpr std::chrono::seconds kResumeStoreBudget{15};

class ProxyResumePersistence {
 public:
  virtual ~ProxyResumePersistence() = default;
  virtual Task<std::optional<ProxyResumeHandle>> load() = 0;
  virtual Task<void> save(const ProxyResumeHandle& handle) = 0;
  virtual Task<void> clear(const ProxyResumeHandle& handle) = 0;
};

class NativeProxyResumePersistence final : public ProxyResumePersistence {
 public:
  explicit NativeProxyResumePersistence(std::filesystem::path executable,
                                        const ConsoleClock& clock = SystemConsoleClock())
      : executable_(std::move(executable)), clock_(clock) {}

  Task<std::optional<ProxyResumeHandle>> load() override;
  Task<void> save(const ProxyResumeHandle& handle) override;
  Task<void> clear(const ProxyResumeHandle& handle) override;

 private:
  // One store call: the reply object once it says ok.
  Task<nlohmann::json> Call(const char* mode, std::optional<ProxyResumeHandle> handle);

  std::filesystem::path executable_;
  const ConsoleClock& clock_;
};

}  // namespace vantora::ui::console
