/*
 * Controls the network host by running the packaged program once per request and reading a JSON
 * reply from its output. Calls that need a running host go through `WithHost`: `EnsureHost`
 * settles on the service, if its token exists and a status probe succeeds, or starts a private
 * host, and `token_file_` remembers the choice for later requests. `Request` then runs the child,
 * and `BuildHostStatus` checks the reply. A step that fails ends the chain of tasks with a
 * `ConsoleError`; a refusal reported by the host comes back as a `HostStatus`.
 */
#include "ui/console/native_host_control.h"

#include <QProcessEnvironment>
#include <nlohmann/json.hpp>
#include <system_error>

#include "client/runtime/internal/ids/random.h"
#include "client/runtime/platform/filesec/safe_open.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "ui/console/core_child.h"
#include "ui/console/reply_fields.h"
#include "ui/console/proxy_resume.h"
#include "ui/console/tracked_proxy_client.h"
#include "ui/console/tracked_transport.h"
#include "ui/vuruipc/native_vuru_vpn_transport.h"

namespace vantora::ui::console {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

Outcome<HostStatus> FormatFailure(const char* code) { return Failure(ErrorKind::kFormat, code); }

using reply::Is;
using reply::IsSchemaOne;
using reply::TextOf;

bool IsText(const json& object, const char* key) { return TextOf(object, key).has_value(); }
bool IsFalse(const json& object, const char* key) { return Is(object, key, false); }

// One bad field or blocker rejects the whole report. An absent or non-text `state` gives an empty
// optional, which differs from all four words and so fails before `*state` is read.
Outcome<ProtectionSnapshot> ParseProtection(const json& value) {
  auto invalid = Failure(ErrorKind::kFormat, "invalid_protection_status");
  if (!value.is_object() || !IsSchemaOne(value)) return invalid;
  if (TextOf(value, "scope") != "protected_tun_status") return invalid;
  if (!IsFalse(value, "activationAllowed") || !IsFalse(value, "vpnVerified")) return invalid;
  std::optional<std::string> state = TextOf(value, "state");
  if (state != "disabled" && state != "armed" && state != "recovery_required" &&
      state != "unknown") {
    return invalid;
  }
  auto blockers = value.find("blockers");
  // An empty list is refused even for "disabled": the report must name between 1 and 32 blockers.
  if (blockers == value.end() || !blockers->is_array() || blockers->empty() ||
      blockers->size() > 32) {
    return invalid;
  }
  ProtectionSnapshot snapshot{.state = *state, .blockers = {}};
  for (const json& blocker : *blockers) {
    if (!blocker.is_string()) return invalid;
    std::string text = blocker.get<std::string>();
    // Characters, not bytes: a blocker is counted as the console shows it.
    qsizetype length = QString::fromStdString(text).size();
    // `size` counts UTF-16 units: 100 Cyrillic letters take 200 bytes in UTF-8 but count as 100
    // and pass.
    if (length < 1 || length > 128) return invalid;
    snapshot.blockers.push_back(std::move(text));
  }
  return snapshot;
}

Outcome<ManagedAdmission> ParseAdmission(const json& value) {
  auto invalid = Failure(ErrorKind::kFormat, "invalid_managed_admission");
  if (!value.is_object() || !IsSchemaOne(value)) return invalid;
  if (TextOf(value, "scope") != "managed_tun_admission") return invalid;
  auto ready = value.find("admissionReady");
  if (ready == value.end() || !ready->is_boolean() || !IsFalse(value, "vpnEnabled")) {
    return invalid;
  }
  auto blockers = value.find("blockers");
  if (blockers == value.end() || !blockers->is_array()) return invalid;
  ManagedAdmission admission{.admissionReady = ready->get<bool>(), .blockers = {}};
  for (const json& blocker : *blockers) {
    if (!blocker.is_string() || blocker.get<std::string>().empty()) return invalid;
    admission.blockers.push_back(blocker.get<std::string>());
  }
  // The flag and the list must agree. Ready with one blocker compares true with false and is
  // refused; not ready with an empty list compares false with true and is refused as well.
  if (admission.admissionReady != admission.blockers.empty()) return invalid;
  return admission;
}

QProcessEnvironment ParentEnvironment() { return QProcessEnvironment::systemEnvironment(); }

}  // namespace

// A malformed reply becomes an error, while a well-formed refusal becomes a `HostStatus` with `ok`
// false. Schema and id are checked before the other fields are read.
Outcome<HostStatus> BuildHostStatus(const json& reply, int exit_code) {
  if (!reply.is_object() || !IsSchemaOne(reply) || TextOf(reply, "id") != "cli") {
    return FormatFailure("invalid_host_report");
  }
  HostStatus status;
  auto ok = reply.find("ok");
  // Both the reply and the process must report success: a true "ok" with exit code 1, or with -1
  // after a crash, gives `ok` false, while state and error are still filled in.
  status.ok = ok != reply.end() && ok->is_boolean() && ok->get<bool>() && exit_code == 0;
  status.state = TextOf(reply, "state");
  status.error = TextOf(reply, "error");
  if (auto profile = reply.find("profile"); profile != reply.end()) {
    status.profile = profile->dump(-1, ' ', false, json::error_handler_t::strict);
  }
  if (auto profiles = reply.find("profiles"); profiles != reply.end() && profiles->is_array()) {
    std::vector<StoredProfile> listed;
    for (const json& element : *profiles) {
      if (!element.is_object() || !IsText(element, "id") || !IsText(element, "engine") ||
          !IsText(element, "transport")) {
        // A malformed profile is skipped and the others stay listed, unlike a malformed blocker,
        // which fails the whole reply.
        continue;
      }
      listed.push_back({element.at("id").get<std::string>(), element.at("engine").get<std::string>(),
                        element.at("transport").get<std::string>()});
    }
    status.profiles = std::move(listed);
  }
  if (auto diagnostic = reply.find("diagnostic"); diagnostic != reply.end()) {
    // The scope picks the parser. Anything else, even a value that is no object, goes to
    // `ParseAdmission`, which refuses other scopes, so an unknown diagnostic fails the whole
    // reply.
    if (diagnostic->is_object() && TextOf(*diagnostic, "scope") == "protected_tun_status") {
      Outcome<ProtectionSnapshot> protection = ParseProtection(*diagnostic);
      if (!protection) return std::unexpected(protection.error());
      status.protection = std::move(*protection);
    } else {
      Outcome<ManagedAdmission> admission = ParseAdmission(*diagnostic);
      if (!admission) return std::unexpected(admission.error());
      status.admission = std::move(*admission);
    }
  }
  return status;
}

// A failed lookup counts as not ready. The test serves both the wait for a starting host and the
// reuse of a running one.
bool PrivateTokenReady(const std::filesystem::path& token) {
  Result<platform::FileInfo> info = platform::LinkInfo(token);
  return info.has_value() && info->type == platform::FileType::kRegular && info->owned_by_caller;
}

NativeHostControl::NativeHostControl() : NativeHostControl(Options{}) {}

NativeHostControl::NativeHostControl(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &SystemConsoleClock()) {}

NativeHostControl::~NativeHostControl() { KillHost(); }

Outcome<std::filesystem::path> NativeHostControl::Executable() const {
  std::filesystem::path program = options_.executable;
  if (program.empty()) {
    program = vuru::NativeVuruVpnTransport::ResolveExecutable().toStdString();
  }
  std::error_code ignored;
  if (!program.is_absolute() || !std::filesystem::is_regular_file(program, ignored)) {
    return Failure(ErrorKind::kFileSystem, "runtime_not_packaged");
  }
  return program;
}

Outcome<std::filesystem::path> NativeHostControl::ServiceTokenPath() const {
  if (!options_.service_token.empty()) return options_.service_token;
  std::optional<std::string> program_data = platform::GetEnvironmentVariable("ProgramData");
  if (!program_data || !std::filesystem::path(*program_data).is_absolute()) {
    return Failure(ErrorKind::kFileSystem, "program_data_unavailable");
  }
  return std::filesystem::path(*program_data) / "Vantora" / "host.token";
}

// Waits for the process to end before removing its folder, since a live host could still hold or
// write files there. It may be called with nothing running. `token_file_` is left as it is, so
// callers clear it when it pointed into the removed folder.
void NativeHostControl::KillHost() {
  if (host_process_) {
    host_process_->kill();
    host_process_->waitForFinished(-1);
    host_process_.reset();
  }
  if (host_folder_) {
    // What the private host left in its own folder goes with it.
    std::error_code ignored;
    std::filesystem::remove_all(*host_folder_, ignored);
    host_folder_.reset();
  }
}

Task<void> NativeHostControl::EnsureHost() {
  // Only a private host takes this short way, as `host_process_` is empty while the service is
  // used; the service is probed again on each call.
  if (host_process_ && token_file_ && PrivateTokenReady(*token_file_)) co_return {};
  KillHost();
  if (host_process_ == nullptr) token_file_.reset();
  // `Ready` turns a returned `Outcome` into a finished task, so `co_await` either yields the value
  // at once or ends this coroutine with the error. Both paths are resolved before a host is
  // started.
  std::filesystem::path executable = co_await Task<std::filesystem::path>::Ready(Executable());
  std::filesystem::path service = co_await Task<std::filesystem::path>::Ready(ServiceTokenPath());
  std::error_code ignored;
  if (std::filesystem::exists(service, ignored)) {
    token_file_ = service;
    const Call probe_call{.verb = "status", .token = service};
    // `Catch` keeps a failed probe from ending this coroutine: a timeout, like a reply with `ok`
    // false, leads to the private host instead. On success `token_file_` keeps pointing at the
    // service.
    Outcome<HostStatus> probe = co_await Catch(Request(probe_call));
    if (probe && probe->ok) co_return {};
    token_file_.reset();
  }
  co_await StartPrivateHost(executable);
  co_return {};
}

Task<void> NativeHostControl::StartPrivateHost(std::filesystem::path executable) {
  std::filesystem::path root = options_.private_root;
  if (root.empty()) {
    Result<std::filesystem::path> local = platform::KnownFolder(platform::KnownFolderId::kLocalAppData);
    if (!local) co_return Failure(ErrorKind::kFileSystem, "private_host_folder_unavailable");
    Result<std::filesystem::path> own = platform::UserFolderIn(*local, "Vantora");
    if (!own) co_return Failure(ErrorKind::kFileSystem, "private_host_folder_unavailable");
    root = *own;
  }
  Result<std::string> name = ids::RandomHex(16);
  if (!name) co_return Failure(ErrorKind::kFileSystem, "private_host_folder_unavailable");
  // A fresh owner-only folder: nobody else can put a token (or a link) where the host's goes.
  Result<std::filesystem::path> folder = platform::UserFolderIn(root, "host-" + *name);
  if (!folder) co_return Failure(ErrorKind::kFileSystem, "private_host_folder_unavailable");
  // Stored before the process starts, so that `KillHost` removes the folder also when the start
  // fails.
  host_folder_ = *folder;
  std::filesystem::path token = *folder / "host.token";

  QProcessEnvironment environment = ParentEnvironment();
  environment.insert("VANTORA_HOST_TOKEN_FILE", QString::fromStdString(token.string()));
  host_process_ = std::make_unique<QProcess>();
  host_process_->setProgram(QString::fromStdString(executable.string()));
  host_process_->setArguments({"--host"});
  host_process_->setProcessEnvironment(environment);
  host_process_->setStandardOutputFile(QProcess::nullDevice());
  host_process_->setStandardErrorFile(QProcess::nullDevice());
  token_file_ = token;
  host_process_->start(QIODevice::WriteOnly);
  if (!host_process_->waitForStarted(-1)) {
    KillHost();
    token_file_.reset();
    co_return Failure(ErrorKind::kStart, "host_start_failed");
  }
  const auto started = clock_->Now();
  QProcess* child = host_process_.get();
  // The host counts as started once its token file appears. Each round tests the token before the
  // deadline, so one that appears during the last sleep still succeeds.
  while (!PrivateTokenReady(token)) {
    if (clock_->Now() > started + kHostStartWait) {
      KillHost();
      token_file_.reset();
      co_return Failure(ErrorKind::kTimeout, "host_start_timeout");
    }
    co_await clock_->Sleep(kHostStartPoll);
    // The control may have let this host go while it waited (another ensure, or its end).
    if (host_process_.get() != child) co_return Failure(ErrorKind::kStart, "host_start_failed");
  }
  co_return {};
}

Task<HostStatus> NativeHostControl::Request(const Call& given) {
  // `given` may be a temporary of the caller, as in `listProfiles`, and is gone once this
  // coroutine suspends and the caller returns. The copy lives in the coroutine's own frame and
  // must be made before the first suspension.
  const Call call = given;
  std::filesystem::path executable = co_await Task<std::filesystem::path>::Ready(Executable());
  QProcessEnvironment environment = ParentEnvironment();
  // Values inherited from the UI's own environment must not reach the child, or a request could
  // use another token or profile than the call names.
  environment.remove("VANTORA_HOST_TOKEN_FILE");
  environment.remove("VANTORA_PROFILE_ID");
  std::optional<std::filesystem::path> token = call.token ? call.token : token_file_;
  if (token) environment.insert("VANTORA_HOST_TOKEN_FILE", QString::fromStdString(token->string()));
  if (call.profile_id) environment.insert("VANTORA_PROFILE_ID", *call.profile_id);

  std::chrono::milliseconds budget = call.verb == "stop" ? 80s : 45s;
  // Built apart from the await: GCC 12 cannot keep such a temporary across it.
  CoreChildRun run{
      .program = QString::fromStdString(executable.string()),
      .arguments = {"--request", QString::fromStdString(call.verb)},
      .environment = environment,
      .input = call.input,
      .output_cap = kMaxHostReportBytes,
      .over_cap = {ErrorKind::kFormat, "host_report_too_large"},
      .budget = budget,
      .out_of_budget = {ErrorKind::kTimeout, "host_request_timeout"},
      .start_failed = {ErrorKind::kStart, "host_request_start_failed"},
      .broken = {ErrorKind::kFormat, "invalid_host_report"},
  };
  CoreChildResult child = co_await RunCoreChild(std::move(run), *clock_);
  std::optional<json> reply = DecodeStrictJson(child.output);
  if (!reply) co_return FormatFailure("invalid_host_report");
  co_return BuildHostStatus(*reply, child.exit_code);
}

Task<HostStatus> NativeHostControl::WithHost(const Call& given) {
  const Call call = given;
  co_await EnsureHost();
  co_return co_await Request(call);
}

namespace {
// The limit applies to UTF-8 bytes, not to characters. An empty profile fails with the same code
// as one that is too large.
Outcome<QByteArray> ProfileInput(const QString& profile) {
  QByteArray bytes = profile.toUtf8();
  if (bytes.isEmpty() || bytes.size() > kMaxProfileBytes) {
    return Failure(ErrorKind::kFormat, "profile_too_large");
  }
  return bytes;
}
}  // namespace

Task<HostStatus> NativeHostControl::status() { return WithHost({.verb = "status"}); }

// Goes straight to `Request`, so listing starts no host; it uses the remembered token if there is
// one. Saving and loading do the same.
Task<HostStatus> NativeHostControl::listProfiles() {
  return Request({.verb = "list_profiles", .input = QByteArray()});
}

Task<HostStatus> NativeHostControl::saveProfile(const QString& profileJson) {
  QByteArray input = co_await Task<QByteArray>::Ready(ProfileInput(profileJson));
  const Call save_call{.verb = "save_profile", .input = input};
  co_return co_await Request(save_call);
}

Task<HostStatus> NativeHostControl::loadProfile(const QString& profileId) {
  if (profileId.isEmpty() || profileId.size() > 128) {
    co_return FormatFailure("profile_id_invalid");
  }
  const Call load_call{.verb = "load_profile", .input = QByteArray(), .profile_id = profileId};
  co_return co_await Request(load_call);
}

// Checks the profile before `WithHost`, so an unusable one never starts a private host. The
// parameters are taken by value because the callers return while this coroutine may still be
// waiting.
Task<HostStatus> NativeHostControl::ProfileOnHost(std::string verb, QString profile) {
  QByteArray input = co_await Task<QByteArray>::Ready(ProfileInput(profile));
  const Call profile_call{.verb = std::move(verb), .input = input};
  co_return co_await WithHost(profile_call);
}

Task<HostStatus> NativeHostControl::validateProfile(const QString& profileJson) {
  return ProfileOnHost("validate_profile", profileJson);
}

Task<HostStatus> NativeHostControl::startProfile(const QString& profileJson) {
  return ProfileOnHost("start_profile", profileJson);
}

Task<HostStatus> NativeHostControl::connectProfile(const QString& profileJson) {
  return ProfileOnHost("connect_profile", profileJson);
}

Task<HostStatus> NativeHostControl::healthRemote(const QString& profileJson) {
  return ProfileOnHost("health_remote", profileJson);
}

Task<HostStatus> NativeHostControl::managedAdmission() {
  return WithHost({.verb = "network_managed_admission", .input = QByteArray()});
}

// Asks only the service: its token is passed explicitly and so outranks a private host remembered
// in `token_file_`. Without a service token the answer is a failed `HostStatus`, not a failed
// task.
Task<HostStatus> NativeHostControl::protectionStatus() {
  std::filesystem::path service = co_await Task<std::filesystem::path>::Ready(ServiceTokenPath());
  std::error_code ignored;
  if (!std::filesystem::exists(service, ignored)) {
    co_return HostStatus::Failed("privileged_service_required");
  }
  const Call protection_call{.verb = "network_protection_status", .input = QByteArray(), .token = service};
  co_return co_await Request(protection_call);
}

// Succeeds only if the stop and a later status read both answer `ok` and "idle". `EnsureHost` is
// not called, so no host is started merely to be stopped. A request that fails outright, such as
// by a timeout, ends the task with its own error instead of "stop_unconfirmed".
Task<HostStatus> NativeHostControl::stopAndVerify() {
  // The path itself is not used; the check makes a missing program fail as such and not as an
  // unconfirmed stop.
  co_await Task<std::filesystem::path>::Ready(Executable());
  std::filesystem::path token;
  if (token_file_) {
    token = *token_file_;
  } else {
    token = co_await Task<std::filesystem::path>::Ready(ServiceTokenPath());
  }
  std::error_code ignored;
  if (!std::filesystem::exists(token, ignored)) co_return HostStatus::Failed("stop_unconfirmed");
  const Call stop_call{.verb = "stop", .input = QByteArray(), .token = token};
  HostStatus stopped = co_await Request(stop_call);
  if (!stopped.ok || !stopped.HasState("idle")) co_return HostStatus::Failed("stop_unconfirmed");
  // Uses the same token as the stop, so the status is read from the host that was told to stop.
  const Call status_call{.verb = "status", .token = token};
  HostStatus after = co_await Request(status_call);
  if (!after.ok || !after.HasState("idle")) co_return HostStatus::Failed("stop_unconfirmed");
  co_return HostStatus::Succeeded("idle");
}

// Works with the service's token path only: it neither reads `token_file_` nor starts a private
// host. A missing program fails before the transport is made.
Task<std::shared_ptr<TrackedProxyClient>> NativeHostControl::createTrackedProxyClient() {
  std::filesystem::path executable = co_await Task<std::filesystem::path>::Ready(Executable());
  std::filesystem::path service = co_await Task<std::filesystem::path>::Ready(ServiceTokenPath());
  auto transport = std::make_shared<NativeTrackedProxyTransport>(executable, service, *clock_);
  auto persistence = std::make_shared<NativeProxyResumePersistence>(executable, *clock_);
  co_return co_await TrackedProxyClient::open(std::move(transport), std::move(persistence));
}

}  // namespace vantora::ui::console
