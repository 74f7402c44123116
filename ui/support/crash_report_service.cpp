/*
 * Turns errors of the UI into JSON reports and posts them to the crash endpoint. A report passes
 * Prepare, which applies the permission, update and repeat checks, masks and cuts the texts and
 * builds one Request; Send then posts it off the UI thread, while reportUncaughtNow posts on the
 * calling thread and waits. Two process-wide hooks feed these paths: the message hook calls
 * reportError, the termination hook calls reportUncaughtNow. Both find their service through
 * g_hook_owner, and that service's destructor puts the earlier handlers back. Until configure has
 * supplied loaded settings, no report leaves.
 */
#include "ui/support/crash_report_service.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <typeinfo>

#include "client/runtime/internal/stacktrace/stack_trace.h"
#include "ui/settings/settings_service.h"
#include "ui/support/backend_post.h"
#include "ui/support/domain_fallback.h"
#include "ui/support/log_sanitizer.h"

namespace vantora::ui::support {
namespace {

// Both are saved by initGlobalErrorHandlers; the hooks pass messages and terminations on to them,
// and the owner's destructor reinstalls them.
QtMessageHandler g_previous_handler = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
// The service whose hook is installed; it takes the hook out again when it goes.
CrashReportService* g_hook_owner = nullptr;

constexpr auto kRepeatWindow = std::chrono::seconds(15);
constexpr size_t kMaxRememberedCodes = 128;
// The limits below count QString's UTF-16 units, not bytes: a message of 512 Cyrillic letters
// fits, yet takes 1024 bytes as UTF-8.
constexpr qsizetype kCodeLimit = 128;
constexpr qsizetype kMessageLimit = 512;
constexpr qsizetype kStackLimit = 16384;
constexpr qsizetype kServiceCrashStackLimit = 65536;
constexpr qsizetype kDetailsTextLimit = 32768;
constexpr qsizetype kDetailValueLimit = 2048;
constexpr qsizetype kDetailTraceLimit = 65536;
constexpr qsizetype kPlatformLimit = 32;
constexpr qsizetype kVersionLimit = 64;
constexpr int kTopFrames = 8;

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// Masks one text of a report: the sub id replaced, the crash-report masking, the field's limit.
QString Clean(const QString& text, qsizetype limit, const std::optional<QString>& sub_id) {
  QString out = text;
  // An empty id must not reach replace: an empty pattern matches around every character and would
  // scatter [SUB] through the text.
  if (sub_id && !sub_id->isEmpty()) out.replace(*sub_id, QStringLiteral("[SUB]"));
  out = LogSanitizer::sanitizeCrashReport(out);
  // The cut comes after masking; cutting first could split an address or id so that its remainder
  // no longer matches a mask.
  if (out.size() > limit) out.truncate(limit);
  return out;
}

bool KeepsWfpObjectId(const std::string& key) {
  return key == "providerKey" || key == "sublayerKey" || key == "conflictingSublayerKey";
}

// Returns a cleaned copy, walking the value recursively. key is the nearest enclosing member name,
// empty at the root, and picks the rule for strings. Numbers, booleans and null pass through
// unchanged.
nlohmann::ordered_json CleanDetail(const nlohmann::ordered_json& value, const std::string& key,
                                   const std::optional<QString>& sub_id) {
  if (value.is_string()) {
    if (KeepsWfpObjectId(key)) return value;
    const bool trace = key == "trace_tail" || key == "stack" || key == "stackTrace";
    return S(Clean(Q(value.get<std::string>()), trace ? kDetailTraceLimit : kDetailValueLimit,
                   sub_id));
  }
  if (value.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const auto& [name, member] : value.items()) out[name] = CleanDetail(member, name, sub_id);
    return out;
  }
  if (value.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Elements inherit the array's key, so each string of a list under "stack" may keep 65536
    // units instead of 2048.
    for (const auto& element : value) out.push_back(CleanDetail(element, key, sub_id));
    return out;
  }
  return value;
}

// Cleans details that are not a map, keeping the WFP object identifiers they quote readable.
QString CleanDetailsText(const QString& text, const std::optional<QString>& sub_id) {
  // Group 1 is the GUID alone, with its optional braces; the key and the quotes stay outside it,
  // so the loop swaps nothing but the value.
  static const QRegularExpression kWfpObjectId(QStringLiteral(
      R"re("(?:providerKey|sublayerKey|conflictingSublayerKey)"\s*:\s*"(\{?[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\}?)")re"));
  QStringList ids;
  QString held;
  qsizetype copied = 0;
  for (auto it = kWfpObjectId.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch m = it.next();
    held += QStringView(text).mid(copied, m.capturedStart(1) - copied);
    // A numbered marker stands in for the GUID while Clean runs, as the masking would otherwise
    // replace it. The _END suffix keeps marker 1 from matching inside marker 10 when the GUIDs are
    // put back.
    held += QStringLiteral("WFP_OBJECT_ID_%1_END").arg(ids.size());
    ids.push_back(m.captured(1));
    copied = m.capturedEnd(1);
  }
  // Carries over what follows the last match, or the whole text when nothing matched.
  held += QStringView(text).mid(copied);
  QString cleaned = Clean(held, kDetailsTextLimit, sub_id);
  for (qsizetype i = 0; i < ids.size(); ++i) {
    cleaned.replace(QStringLiteral("WFP_OBJECT_ID_%1_END").arg(i), ids[i]);
  }
  return cleaned;
}

QString DetailsText(const nlohmann::ordered_json& details) {
  // A string is taken as it is, because dump would wrap it in quotes and escape its contents.
  return details.is_string() ? Q(details.get<std::string>()) : Q(details.dump());
}

}  // namespace

CrashReportService& CrashReportService::instance() {
  // Never deleted, so the destructor does not run at process exit and hooks installed by this
  // instance stay in place to the end.
  static CrashReportService* service = new CrashReportService();
  return *service;
}

CrashReportService::CrashReportService() : CrashReportService(Options{}) {}

// The initialisers read options_, not the moved-from parameter, and so depend on options_ being
// declared before clock_ and client_version_. The argument of value_or is evaluated in any case,
// so resolveClientVersion runs even when a version was given.
CrashReportService::CrashReportService(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &Clock::System()),
      client_version_(options_.client_version.value_or(resolveClientVersion())),
      life_(WithCancel(Context::Background())) {
  if (!options_.post) options_.post = BackendPostWith();
}

CrashReportService::~CrashReportService() {
  // A service that did not install the hooks must leave them alone, since they still serve another
  // one.
  if (g_hook_owner == this) {
    qInstallMessageHandler(g_previous_handler);
    std::set_terminate(g_previous_terminate);
    g_hook_owner = nullptr;
  }
  // Cancels the context that both RunPost and reportUncaughtNow hand to the transport.
  life_.cancel.Cancel();
}

void CrashReportService::configure(settings::SettingsService* settings) {
  // settings_ is a QPointer: if the settings object is destroyed first it turns null, and
  // reporting counts as disabled.
  if (settings != nullptr) settings_ = settings;
}

bool CrashReportService::isReportingEnabled() const {
  // Settings that are not loaded yet count as a refusal, so errors reported before that are
  // dropped, not queued.
  if (settings_ == nullptr || !settings_->isLoaded()) return false;
  const settings::ClientSettings& current = settings_->settings();
  return current.send_crash_reports() && current.update_channel() == "vuru";
}

void CrashReportService::reportError(const QString& code, CrashReportArgs args,
                                     std::function<void(bool)> done) {
  // Any refusal comes back as null. The false answer is then queued on this object, so it needs
  // the event loop running and the service still alive.
  std::shared_ptr<Request> request = Prepare(code, std::move(args));
  if (!request) {
    if (done) {
      // Always later, on the UI thread, as a sent report would answer.
      QMetaObject::invokeMethod(this, [done] { done(false); }, Qt::QueuedConnection);
    }
    return;
  }
  Send(std::move(request), std::move(done));
}

// The permission and update checks return before the repeat list is touched, so a report refused
// there starts no 15 s window. force skips the update and repeat checks but not the permission
// check.
std::shared_ptr<CrashReportService::Request> CrashReportService::Prepare(const QString& code,
                                                                         CrashReportArgs args) {
  if (!isReportingEnabled()) return nullptr;
  if (!args.force && options_.update_install_active && options_.update_install_active()) {
    return nullptr;
  }
  const std::optional<QString>& sub_id = args.subId;
  QString trimmed = code.trimmed();
  if (trimmed.isEmpty()) trimmed = QStringLiteral("UNKNOWN_ERROR");
  // The cleaned code is also the key of the repeat list, so codes that differ only beyond 128
  // units count as one.
  const QString error_code = Clean(trimmed, kCodeLimit, sub_id);

  // The entry is written before anything is sent, so a repeat in flight is dropped too.
  const WallTime now = clock_->Now();
  auto known = std::find_if(last_sent_.begin(), last_sent_.end(),
                            [&](const auto& entry) { return entry.first == error_code; });
  // The comparison is strict: a code sent at 0 s is dropped at 14 s and goes again at 15 s. A
  // dropped repeat leaves the stored time alone, so a steady stream of one error still gets a
  // report through per window.
  if (!args.force && known != last_sent_.end() && now - known->second < kRepeatWindow) {
    return nullptr;
  }
  if (known != last_sent_.end()) {
    // A known code keeps its place in the list, so the entry evicted below is the one added first,
    // not the one sent longest ago.
    known->second = now;
  } else {
    last_sent_.emplace_back(error_code, now);
    if (last_sent_.size() > kMaxRememberedCodes) last_sent_.erase(last_sent_.begin());
  }

  std::optional<QString> message;
  if (args.errorMessage) message = Clean(*args.errorMessage, kMessageLimit, sub_id);
  std::optional<QString> stack;
  if (args.stackTrace) {
    stack = Clean(*args.stackTrace,
                  code == QLatin1String(kServiceHostCrashCode) ? kServiceCrashStackLimit
                                                               : kStackLimit,
                  sub_id);
  }
  std::optional<nlohmann::ordered_json> details = std::move(args.details);
  // Frames given by the caller win, and details that are no object cannot take the member. The
  // lines are added before CleanDetail runs, because extractTopFrames does not know the sub id and
  // CleanDetail replaces it.
  if (args.stackTrace && (!details || (details->is_object() && !details->contains("frames")))) {
    const QStringList frames = extractTopFrames(*args.stackTrace);
    if (!frames.isEmpty()) {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const QString& frame : frames) list.push_back(S(frame));
      if (!details) details = nlohmann::ordered_json::object();
      (*details)["frames"] = std::move(list);
    }
  }
  if (details && details->is_object()) {
    details = CleanDetail(*details, std::string(), sub_id);
  } else if (details) {
    const QString text = CleanDetailsText(DetailsText(*details), sub_id);
    // The details go in front, so the cut takes the tail of the stack. With 1000 units of details,
    // the 9 of the label and the line break, 15374 of the 16384 remain for the stack.
    stack = (QStringLiteral("details: ") + text + QLatin1Char('\n') + stack.value_or(QString()))
                .left(kStackLimit);
    details = S(text);
  }
  const QString version =
      Clean(args.clientVersion.value_or(client_version_), kVersionLimit, sub_id);
  const QString platform =
      Clean(args.platform.value_or(QStringLiteral("windows")), kPlatformLimit, sub_id);

  // An ordered object keeps the members in the order written here, and an absent optional leaves
  // no member rather than a null.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["platform"] = S(platform);
  body["client_version"] = S(version);
  body["error_code"] = S(error_code);
  if (message) body["error_message"] = S(*message);
  if (stack) body["stack_trace"] = S(*stack);
  if (details) body["details"] = *details;

  auto request = std::make_shared<Request>();
  request->headers = {
      {"Content-Type", "application/json; charset=utf-8"},
      {kClientHeaderName, S(buildVantoraClientHeader(args.platform, version))},
  };
  if (sub_id && !sub_id->isEmpty()) {
    // The bearer token needs the id itself; in the report's texts Clean has replaced it.
    request->headers.emplace_back("Authorization", "Bearer " + S(*sub_id));
  }
  try {
    request->body = body.dump();
  } catch (const nlohmann::json::exception&) {
    return nullptr;  // text that is not UTF-8
  }
  // The active domain is read for each report, so one made after a switch starts on the new
  // domain.
  request->first_url = QStringLiteral("https://") + DomainFallbackManager::activeDomain() +
                       QLatin1String(kCrashEndpointPath);
  return request;
}


// The callbacks share ownership of the request, so its headers and body live through both tries
// and the second sends the same bytes as the first.
void CrashReportService::Send(std::shared_ptr<Request> request, std::function<void(bool)> done) {
  auto finish = [done](Result<int> answer) {
    // A transport failure and a refused status both end as false.
    if (done) done(answer && BackendAccepted(*answer));
  };
  RunPost(request->first_url, *request, [this, request, finish](Result<int> first) {
    // A refused answer is tried on the other domain too; only a delivery there marks it.
    FinishWithDomainRetry<int>(
        QUrl(request->first_url), std::move(first),
        {.retry_refused_answer = true, .any_answer_marks_other = false},
        [this, request](const QString& url, std::function<void(Result<int>)> then) {
          RunPost(url, *request, std::move(then));
        },
        finish);
  });
}

// Passes the same checks as a report without force, so it returns false without posting when
// reporting is off, an update installs or the code went out less than 15 s ago.
bool CrashReportService::reportUncaughtNow(const QString& message, const QString& stack) {
  std::shared_ptr<Request> request = Prepare(
      QString::fromLatin1(kUncaughtExceptionCode), {.errorMessage = message, .stackTrace = stack});
  if (!request) return false;
  // The same tries as any report, each answered on this thread before the next.
  const auto post = [this, request](const QString& url) {
    return options_.post(life_.ctx, url.toStdString(), request->headers, request->body);
  };
  bool delivered = false;
  // post and delivered are captured by reference, which relies on every step finishing inside this
  // call; that is why the retry lambda calls then directly instead of queueing it.
  FinishWithDomainRetry<int>(
      QUrl(request->first_url), post(request->first_url),
      {.retry_refused_answer = true, .any_answer_marks_other = false},
      [&post](const QString& url, std::function<void(Result<int>)> then) { then(post(url)); },
      [&delivered](Result<int> answer) { delivered = answer && BackendAccepted(*answer); });
  return delivered;
}

void CrashReportService::RunPost(const QString& url, const Request& request,
                                 std::function<void(Result<int>)> then) {
  PostOffThread(this, life_.ctx, options_.post, url, request.headers, request.body,
                std::move(then));
}

QStringList CrashReportService::extractTopFrames(const QString& stack) {
  QStringList frames;
  const QString text = stack.trimmed();
  if (text.isEmpty()) return frames;
  for (const QString& line : text.split(QLatin1Char('\n'))) {
    const QString trimmed = line.trimmed();
    // Blank lines do not count towards the eight frames.
    if (trimmed.isEmpty()) continue;
    frames.push_back(LogSanitizer::sanitizeCrashReport(trimmed));
    if (frames.size() == kTopFrames) break;
  }
  return frames;
}

std::optional<QString> CrashReportService::extractSubId(const std::optional<QString>& text) {
  if (!text || text->isEmpty()) return std::nullopt;
  static const QRegularExpression kInLink(
      QStringLiteral("/(?:sub-gate|sub-secret-link|sub)/([a-zA-Z0-9_-]{6,64})"));
  static const QRegularExpression kBare(QStringLiteral("^[a-zA-Z0-9_-]{6,64}$"));
  // The link pattern may match anywhere and takes at most 64 characters of a longer segment, while
  // the bare pattern must cover the whole text. "/sub/abc" yields nothing: abc is shorter than 6,
  // and a bare id may hold no slash.
  if (QRegularExpressionMatch m = kInLink.match(*text); m.hasMatch()) return m.captured(1);
  if (kBare.match(*text).hasMatch()) return *text;
  return std::nullopt;
}

namespace {

// Set while this thread reports a toolkit error: an error logged by the reporting itself is still
// printed but does not start another report, which could recurse without end.
thread_local bool g_reporting = false;

// Errors of the toolkit: criticals, and the errors its QML engine reports as warnings.
bool IsToolkitError(QtMsgType type, const QMessageLogContext& context) {
  if (type == QtCriticalMsg) return true;
  // The null check must come first, as a string_view cannot be built from a null pointer.
  if (type != QtWarningMsg || context.category == nullptr) return false;
  const std::string_view category = context.category;
  return category == "qml" || category == "js";
}

void ToolkitErrorHook(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  // Presented the toolkit's default way first.
  if (g_previous_handler != nullptr) {
    g_previous_handler(type, context, text);
  } else {
    std::fputs((qFormatLogMessage(type, context, text) + QLatin1Char('\n')).toLocal8Bit().constData(),
               stderr);
  }
  // The application is tested for null before its thread is read. Messages from other threads stop
  // here, because the repeat list has no lock and belongs to the UI thread.
  if (!IsToolkitError(type, context) || g_reporting || g_hook_owner == nullptr ||
      QCoreApplication::instance() == nullptr ||
      QThread::currentThread() != QCoreApplication::instance()->thread()) {
    return;
  }
  g_reporting = true;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  details["library"] = context.category != nullptr ? context.category : "";
  if (context.file != nullptr) {
    details["context"] = S(LogSanitizer::sanitizeCrashReport(
        QStringLiteral("%1:%2 %3")
            .arg(QString::fromUtf8(context.file))
            .arg(context.line)
            .arg(QString::fromUtf8(context.function != nullptr ? context.function : ""))));
  }
  g_hook_owner->reportError(QString::fromLatin1(kUiToolkitErrorCode),
                            {.errorMessage = text, .details = details});
  g_reporting = false;
}

// The error's text form: its type and, for a standard exception, its message.
QString UncaughtText(const std::exception_ptr& error) {
  QString type = QStringLiteral("unknown exception");
  // Gives the type of the exception being handled, so this function has to run while the
  // termination handler deals with it.
  if (const std::type_info* info = abi::__cxa_current_exception_type()) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence free as the deleter. If it fails, the mangled
    // name is used.
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(info->name(), nullptr, nullptr, &status), &std::free);
    type = QString::fromUtf8(status == 0 && name ? name.get() : info->name());
  }
  try {
    // Rethrowing is how what() is reached through an exception_ptr. A runtime_error with "boom"
    // gives "std::runtime_error: boom"; a type not derived from std::exception falls through to
    // its bare name.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return type + QStringLiteral(": ") + QString::fromUtf8(e.what());
  } catch (...) {
  }
  return type;
}

// The termination handler: an exception nothing caught is reported from the UI thread, where the
// service lives, with the stack it was thrown on (nothing has been unwound yet), before the
// program ends the way it would have.
[[noreturn]] void UncaughtErrorHook() {
  static std::atomic<bool> entered{false};
  const std::exception_ptr error = std::current_exception();
  // error is null when the program terminates without an exception, and then nothing is reported.
  // The exchange lets one entry through, so a further termination raised during the report goes
  // straight to the previous handler.
  if (error && !entered.exchange(true) && g_hook_owner != nullptr &&
      QCoreApplication::instance() != nullptr &&
      QThread::currentThread() == QCoreApplication::instance()->thread()) {
    const QString stack =
        QString::fromStdString(stacktrace::SymbolizeStack(stacktrace::CaptureStack(1)));
    (void)g_hook_owner->reportUncaughtNow(UncaughtText(error), stack);
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  // A termination handler must not return, so this covers a missing previous handler or one that
  // came back.
  std::abort();
}

}  // namespace

void CrashReportService::initGlobalErrorHandlers() {
  // A second installation would save ToolkitErrorHook as its own previous handler, and the hook
  // would then call itself without end.
  if (g_hook_owner != nullptr) return;
  g_hook_owner = this;
  g_previous_handler = qInstallMessageHandler(&ToolkitErrorHook);
  g_previous_terminate = std::set_terminate(&UncaughtErrorHook);
}

std::function<void(std::function<void(bool)>)> SettingsTestReport(CrashReportService* service) {
  return [service](std::function<void(bool)> done) {
    // Sent without force, so a second press within 15 s answers false.
    service->reportError(QString::fromLatin1(kTestSettingsEventCode),
                         {.errorMessage = QString::fromUtf8(kTestSettingsEventMessage),
                          .platform = QStringLiteral("windows")},
                         std::move(done));
  };
}

}  // namespace vantora::ui::support
