// The support report upload: a finished report file (on Windows the support bundle zip the network
// host saved) POSTed unchanged to the backend's support-report endpoint, with one more try on the
// other backend domain when the first cannot be reached, and the answer told to the user in
// Russian: the report's number, or why it did not arrive and whether trying again makes sense.
// It never fails its caller: every outcome is a SupportReportResult.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "client/runtime/internal/context/context.h"
#include "ui/support/backend_post.h"

namespace vantora::ui::support {

inline constexpr char kSupportReportEndpointPath[] = "/api/vuru/support-report";
// A report file is read whole up to this size; the host's bundle is at most 4 MiB.
inline constexpr size_t kSupportReportReadLimit = 16 * 1024 * 1024;

struct SupportReportResult {
  bool success = false;
  std::optional<qint64> reportId;     // the backend's number, on success only
  std::optional<QString> message;     // for the user, on failure only
  std::optional<QString> reportPath;  // the file that was (or was to be) sent
  bool retryAllowed = false;          // trying again later makes sense
  bool rateLimited = false;           // the backend answered 429
};

class SupportReportService : public QObject {
  Q_OBJECT

 public:
  struct Options {
    std::optional<QString> client_version = std::nullopt;  // none: the application's version
    BackendReplyPost post = nullptr;  // none: PostForReply with the system's trust store
  };

  // The process's service, made on first use with the defaults.
  static SupportReportService& instance();

  SupportReportService();
  explicit SupportReportService(Options options, QObject* parent = nullptr);
  ~SupportReportService() override;

  // Uploads the file at `path` as it lies on disk; `done` gets the result later on this object's
  // thread (never when the service goes first). `clientVersion` replaces the service's own in
  // the X-Client-Version header when given.
  void uploadReportArchive(const QString& path, const QString& platform,
                           const std::optional<QString>& subId,
                           const std::optional<QString>& clientVersion,
                           std::function<void(SupportReportResult)> done);

  const QString& clientVersion() const { return client_version_; }

 private:
  Options options_;
  QString client_version_;
  ScopedContext life_;
};

}  // namespace vantora::ui::support
