#include "ui/vuruipc/native_vuru_vpn_transport.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/strict.h"
#include "client/runtime/internal/strings/utf8.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/machine_root.h"

namespace vantora::ui::vuru {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

const QString kStop = QStringLiteral("stop_vuru_vpn");
const QString kRelease = QStringLiteral("release_vuru_protection");

VuruVpnException Fail(const char* code, std::optional<QString> message,
                      std::optional<ExchangeDetails> details = std::nullopt) {
  return {QString::fromLatin1(code), std::move(message), details};
}

QString Utf8(const char* utf8) { return QString::fromUtf8(utf8); }

// The Qt form of a parsed reply, or nothing when a value sits deeper than json::kMaxDepth
// (the top-level value is at depth 0). The conversion recurses once per level, so the bound
// keeps a hostile or broken reply from exhausting the UI thread's stack; the parser itself
// does not recurse.
std::optional<QJsonValue> ToQJson(const nlohmann::json& value, int depth = 0) {
  if (depth > vantora::json::kMaxDepth) return std::nullopt;
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      QJsonObject object;
      for (const auto& [key, member] : value.items()) {
        std::optional<QJsonValue> converted = ToQJson(member, depth + 1);
        if (!converted) return std::nullopt;
        object.insert(QString::fromStdString(key), *converted);
      }
      return object;
    }
    case nlohmann::json::value_t::array: {
      QJsonArray array;
      for (const auto& element : value) {
        std::optional<QJsonValue> converted = ToQJson(element, depth + 1);
        if (!converted) return std::nullopt;
        array.append(*converted);
      }
      return array;
    }
    case nlohmann::json::value_t::string:
      return QString::fromStdString(value.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return static_cast<qint64>(value.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = value.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<qint64>::max())) {
        return static_cast<qint64>(u);
      }
      return static_cast<double>(u);
    }
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    default:
      return QJsonValue(QJsonValue::Null);
  }
}

QString EnvOrEmpty(const char* name) { return qEnvironmentVariable(name); }

}  // namespace

// One request from its checks to its reply: owns the child and every timer of the request, and
// reports exactly once.
class NativeVuruVpnTransport::Exchange : public QObject {
 public:
  Exchange(NativeVuruVpnTransport* owner, QString method, RequestOptions options,
           VuruReplyCallback done)
      : QObject(owner),
        owner_(owner),
        method_(std::move(method)),
        options_(std::move(options)),
        done_(std::move(done)) {}

  void Start() {
    if (method_ == "update.apply" || method_ == "update.status") {
      if (options_.params) {
        QString trimmed = options_.params->trimmed();
        if (!trimmed.isEmpty() && trimmed != "null") {
          return FinishError(Fail("update_params_not_allowed", std::nullopt));
        }
      }
    }
    if (!IsAllowedMethod(method_)) {
      return FinishError(Fail("invalid_method", Utf8(kMsgUnknownMethod) + method_));
    }
    if (!QFileInfo(owner_->options_.core_executable).isFile()) {
      return FinishError(Fail("service_unavailable", Utf8(kMsgServiceNotInstalled)));
    }
    if (TokenPresent()) return Launch();
    StartServiceControl();
  }

 private:
  bool TokenPresent() const { return QFileInfo(owner_->options_.token_file).isFile(); }

  // The host is not serving: ask the service manager to start it, then watch for the token.
  void StartServiceControl() {
    QString sc = owner_->options_.sc_program;
    if (sc.isEmpty()) {
      if (auto tool = platform::SystemTool("sc")) sc = QString::fromStdString(tool->string());
    }
    if (sc.isEmpty()) return PollToken(owner_->options_.token_polls);
    tool_ = new QProcess(this);
    tool_->setProgram(sc);
    tool_->setArguments({"start", "VantoraNetworkHost"});
    tool_->setStandardInputFile(QProcess::nullDevice());
    tool_->setStandardOutputFile(QProcess::nullDevice());
    tool_->setStandardErrorFile(QProcess::nullDevice());
    auto ended = [this] {
      if (tool_ended_) return;  // the exit after a kill, or a second report of one end
      tool_ended_ = true;
      tool_watchdog_->stop();
      PollToken(owner_->options_.token_polls);
    };
    tool_watchdog_ = new QTimer(this);
    tool_watchdog_->setSingleShot(true);
    connect(tool_watchdog_, &QTimer::timeout, this, [this, ended] {
      tool_->kill();
      ended();
    });
    connect(tool_, &QProcess::finished, this, ended);
    connect(tool_, &QProcess::errorOccurred, this, [ended](QProcess::ProcessError error) {
      if (error == QProcess::FailedToStart) ended();
    });
    tool_watchdog_->start(owner_->options_.sc_timeout);
    tool_->start();
  }

  void PollToken(int remaining) {
    if (remaining <= 0) {
      return FinishError(Fail("service_unavailable", Utf8(kMsgServiceNotResponding)));
    }
    QTimer::singleShot(owner_->options_.token_poll_interval, this, [this, remaining] {
      if (TokenPresent()) return Launch();
      PollToken(remaining - 1);
    });
  }

  void Launch() {
    milliseconds budget = options_.budget.value_or(DefaultBudgetForMethod(method_));
    QProcessEnvironment env;  // built from nothing: the UI's environment is not passed on
    if (qEnvironmentVariableIsSet("SystemRoot")) env.insert("SystemRoot", EnvOrEmpty("SystemRoot"));
    env.insert("VANTORA_HOST_TOKEN_FILE", owner_->options_.token_file);
    env.insert("VANTORA_HOST_EPOCH", options_.epoch.value_or(QString()));
    // The emulated machine is what Windows has implicitly: the child must see the same one.
    if (qEnvironmentVariableIsSet(platform::kMachineRootEnv)) {
      env.insert(platform::kMachineRootEnv, EnvOrEmpty(platform::kMachineRootEnv));
    }

    child_ = new QProcess(this);
    child_->setProgram(owner_->options_.core_executable);
    child_->setArguments({"--request", method_});
    child_->setProcessEnvironment(env);
    // Standard error is drained and discarded so the child never blocks on it.
    child_->setStandardErrorFile(QProcess::nullDevice());
    connect(child_, &QProcess::readyReadStandardOutput, this, &Exchange::ReadOutput);
    connect(child_, &QProcess::finished, this, &Exchange::OnExit);
    connect(child_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
      switch (error) {
        case QProcess::FailedToStart:
          return FinishError(Fail("service_unavailable", Utf8(kMsgServiceNotResponding)));
        case QProcess::WriteError:
        case QProcess::ReadError:
          return FinishError(Fail("ipc_failure", Utf8(kMsgServiceNotResponding)));
        default:
          return;  // a crash ends in OnExit
      }
    });

    auto* deadline = new QTimer(this);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this,
            [this] { FinishError(Fail("timeout", Utf8(kMsgTimeout))); });
    deadline->start(budget);

    child_->start(QIODevice::ReadWrite);
    if (options_.params) child_->write(options_.params->toUtf8());
    child_->closeWriteChannel();
  }

  void ReadOutput() {
    if (finished_) return;
    QByteArray chunk = child_->readAllStandardOutput();
    if (output_.size() + chunk.size() > kMaxReplyBytes) {
      return FinishError(Fail("report_too_large", Utf8(kMsgReplyTooLarge)));
    }
    output_.append(chunk);
  }

  void OnExit(int exit_code, QProcess::ExitStatus status) {
    ReadOutput();
    if (finished_) return;
    // A child ended by a signal has no exit code of its own; it counts as a failed exit.
    int code = status == QProcess::CrashExit ? -1 : exit_code;
    if (!strings::IsValidUtf8(std::string_view(output_.constData(), output_.size()))) {
      return FinishError(Fail("invalid_report", Utf8(kMsgBadEncoding),
                              ExchangeDetails{.stdout_bytes = output_.size()}));
    }
    Finish(DecodeResponse(output_, code));
  }

  void FinishError(VuruVpnException error) { Finish(std::unexpected(std::move(error))); }

  void Finish(VuruReplyResult result) {
    if (finished_) return;
    finished_ = true;
    if (child_ != nullptr && child_->state() != QProcess::NotRunning) child_->kill();
    if (tool_ != nullptr && tool_->state() != QProcess::NotRunning) tool_->kill();
    // The caller hears about it from the event loop, after this exchange is gone.
    QMetaObject::invokeMethod(
        owner_, [done = std::move(done_), result = std::move(result)] { done(result); },
        Qt::QueuedConnection);
    deleteLater();
  }

  NativeVuruVpnTransport* owner_;
  QString method_;
  RequestOptions options_;
  VuruReplyCallback done_;
  QProcess* child_ = nullptr;
  QProcess* tool_ = nullptr;
  QTimer* tool_watchdog_ = nullptr;
  bool tool_ended_ = false;
  QByteArray output_;
  bool finished_ = false;
};

NativeVuruVpnTransport::NativeVuruVpnTransport(QObject* parent)
    : NativeVuruVpnTransport(
          Options{.core_executable = ResolveExecutable(), .token_file = ResolveTokenPath()},
          parent) {}

NativeVuruVpnTransport::NativeVuruVpnTransport(Options options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {}

NativeVuruVpnTransport::~NativeVuruVpnTransport() = default;

QString NativeVuruVpnTransport::ResolveExecutable() {
  QString configured = qEnvironmentVariable("VANTORA_CORE_EXECUTABLE");
  if (!configured.isEmpty()) return configured;
  std::string name = platform::ExecutableName("vantora-core.exe");
  if (auto dir = platform::InstallDir()) return QString::fromStdString((*dir / name).string());
  return QString::fromStdString(name);
}

QString NativeVuruVpnTransport::ResolveTokenPath() {
  QString configured = qEnvironmentVariable("VANTORA_HOST_TOKEN_FILE");
  if (!configured.isEmpty()) return configured;
  std::filesystem::path program_data = "/var/lib";
  if (auto known = platform::KnownFolder(platform::KnownFolderId::kProgramData)) {
    program_data = *known;
  }
  return QString::fromStdString((program_data / "Vantora" / "host.token").string());
}

milliseconds NativeVuruVpnTransport::DefaultBudgetForMethod(const QString& method) {
  // Each budget lies above the per-request client's own relay deadline for the method, so the
  // child reports its own timeout before the UI gives up on it.
  if (method == "save_vuru_report" || method == "collect_vuru_report") return 140s;
  if (method == "connect_vuru_vpn" || method == "stop_vuru_vpn" ||
      method == "release_vuru_protection") {
    return 120s;
  }
  if (method == "vuru_vpn_status" || method == "retry_vuru_vpn" ||
      method == "set_vuru_strict_mode" || method == "set_vuru_auto_connect" ||
      method == "resolve_vuru_conflict") {
    return 100s;
  }
  return 50s;
}

bool NativeVuruVpnTransport::IsAllowedMethod(const QString& method) {
  static const QStringList kAllowed = {
      "update.apply",         "update.status",         "save_vuru_report",
      "collect_vuru_report",  "host_identity",         "connect_vuru_vpn",
      "vuru_vpn_status",      "stop_vuru_vpn",         "release_vuru_protection",
      "set_vuru_strict_mode", "set_vuru_auto_connect", "retry_vuru_vpn",
      "resolve_vuru_conflict"};
  return kAllowed.contains(method, Qt::CaseSensitive);
}

VuruReplyResult NativeVuruVpnTransport::DecodeResponse(const QByteArray& stdout_bytes,
                                                       int exit_code) {
  ExchangeDetails details{.exit_code = exit_code, .stdout_bytes = stdout_bytes.size()};
  QString text = QString::fromUtf8(stdout_bytes);
  if (text.trimmed().isEmpty()) {
    return std::unexpected(Fail("ipc_empty_response", Utf8(kMsgEmptyReply), details));
  }
  nlohmann::json document = nlohmann::json::parse(
      stdout_bytes.constData(), stdout_bytes.constData() + stdout_bytes.size(), nullptr,
      /*allow_exceptions=*/false);
  // Nesting past the limit counts as a broken reply, as it would for a reader that refuses it.
  std::optional<QJsonValue> converted = document.is_discarded() ? std::nullopt : ToQJson(document);
  if (!converted) {
    return std::unexpected(Fail("invalid_report", Utf8(kMsgBrokenReply), details));
  }
  auto ok = document.is_object() ? document.find("ok") : document.end();
  if (!document.is_object() || ok == document.end() || !ok->is_boolean()) {
    return std::unexpected(Fail("invalid_report", Utf8(kMsgInvalidReply), details));
  }
  if (ok->get<bool>() && exit_code != 0) {
    return std::unexpected(Fail("process_exit_failed", Utf8(kMsgServiceNotResponding), details));
  }
  return converted->toObject();
}

void NativeVuruVpnTransport::Request(const QString& method, const RequestOptions& options,
                                     VuruReplyCallback done) {
  bool serialised = method != kStop && method != kRelease;
  Admit(method, options, std::move(done), serialised);
}

void NativeVuruVpnTransport::Admit(QString method, RequestOptions options, VuruReplyCallback done,
                                   bool serialised) {
  if (!serialised) return Execute(method, options, std::move(done));
  if (in_flight_) {
    waiting_.push_back([this, method = std::move(method), options = std::move(options),
                        done = std::move(done)]() mutable {
      Admit(std::move(method), std::move(options), std::move(done), true);
    });
    return;
  }
  in_flight_ = true;
  Execute(method, options, [this, done = std::move(done)](VuruReplyResult result) {
    ReleaseSlot();
    done(std::move(result));
  });
}

void NativeVuruVpnTransport::ReleaseSlot() {
  in_flight_ = false;
  if (waiting_.empty()) return;
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  next();
}

void NativeVuruVpnTransport::Execute(const QString& method, const RequestOptions& options,
                                     VuruReplyCallback done) {
  (new Exchange(this, method, options, std::move(done)))->Start();
}

}  // namespace vantora::ui::vuru
