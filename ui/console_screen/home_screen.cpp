/*
 * Runs the console's actions against one HostControl and turns the replies into the texts and
 * flags the page reads. An action typically marks itself busy, clears its old result, emits
 * changed, awaits the control and stores the outcome, in many cases through Finish. Start, stop
 * and release go through lifecycle_ and first call BeginChange, which raises generation_ so that
 * observations begun earlier are dropped when they arrive. The coroutines hold a QPointer to the
 * screen, because it may be destroyed while they wait.
 */
#include "ui/console_screen/home_screen.h"

#include <QVariantMap>
#include <string_view>
#include <utility>

namespace vantora::ui::console {
namespace {

QString Text(const char* utf8) { return QString::fromUtf8(utf8); }

// The first matching row wins and an unknown code gets the fallback, so a code the service adds
// later still shows a cautious sentence. The returned pointers are string literals and outlive the
// table.
const char* FromTable(std::initializer_list<std::pair<std::string_view, const char*>> table,
                      std::string_view code, const char* otherwise) {
  for (const auto& [word, text] : table) {
    if (word == code) return text;
  }
  return otherwise;
}

// A call that ends with its result or, after `budget`, with a time-out failure.
Task<HostStatus> Within(Task<HostStatus> call, const ConsoleClock& clock,
                        std::chrono::milliseconds budget) {
  // Both callbacks hold a copy of one source, and whichever settles it first decides the result. A
  // time-out does not cancel the call itself, which runs on and whose late answer no longer
  // matters.
  TaskSource<HostStatus> source;
  call.Then([source](const Outcome<HostStatus>& outcome) { source.Settle(outcome); });
  clock.Sleep(budget).Then([source](const Outcome<void>&) {
    source.Settle(Failure(ErrorKind::kTimeout, "status_timeout"));
  });
  return source.task();
}

// Only a call that produced no reply gets the given code. A reply that reports a refusal passes
// through with its own error.
HostStatus OrFailed(const Outcome<HostStatus>& outcome, const char* code) {
  return outcome ? *outcome : HostStatus::Failed(code);
}

}  // namespace

// An unknown blocker is worded as a condition that is not confirmed, so it is never shown as if
// nothing stood in the way.
QString AdmissionBlockerText(const std::string& code) {
  return Text(FromTable(
      {
          {"network_operation_busy", "Служба занята другой сетевой операцией."},
          {"profile_not_idle", "Сначала остановите активный профиль."},
          {"host_stopping", "Служба останавливается."},
          {"managed_tun_experiment_disabled",
           "Экспериментальное TUN-подключение выключено в службе."},
          {"administrator_required", "Нужна установленная привилегированная служба."},
          {"competing_tunnel_default_route",
           "Активен другой системный туннель. Vantora не будет его отключать."},
          {"unmanaged_ipv6_egress", "Глобальный IPv6-путь не защищён текущим IPv4-only TUN."},
          {"recovery_required", "Требуется восстановление предыдущей сетевой сессии."},
          {"recovery_state_unavailable", "Состояние восстановления сети не удалось проверить."},
          {"lab_address_conflict_or_inventory_failed",
           "Тестовый адрес занят или список интерфейсов недоступен."},
      },
      code, "Сетевое условие не подтверждено."));
}

// Some codes also occur in the admission table, but network_operation_busy reads differently here,
// where it asks the user to wait and check again. The two tables therefore stay separate.
QString ProtectionBlockerText(const std::string& code) {
  return Text(FromTable(
      {
          {"protected_path_not_configured",
           "Защищённый запуск ещё не подключён к рабочей службе."},
          {"native_acceptance_required",
           "Нужна отдельная приёмка блокировки утечек и аварийного восстановления."},
          {"persistent_guard_requires_explicit_review",
           "Правила сохраняются независимо от подключения. Автоматическое снятие запрещено."},
          {"orphan_protection_requires_review",
           "Найдены правила без подтверждённого журнала владения."},
          {"protection_journal_unavailable", "Журнал защиты недоступен или повреждён."},
          {"network_operation_busy",
           "Дождитесь завершения текущей операции и повторите проверку."},
          {"host_stopping", "Служба останавливается."},
      },
      code, "Проверка не подтверждена. Нужна диагностика службы."));
}

// The parameter has been moved from, so the later initialisers read options_ instead. That works
// only while options_ is declared before them in the class, because members are initialised in
// declaration order. Without a clock in the options the system one is used.
HomeScreen::HomeScreen(Options options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemConsoleClock()),
      lifecycle_(options_.control),
      vuru_service_(options_.vuruService) {}

HomeScreen::~HomeScreen() = default;

void HomeScreen::shown() {
  listProfiles();
  InitStrictMode();
}

// The control's type decides the console's variant: one that can report proxy recovery is tracked.
// Nothing is cached, so the answer follows options_.control.
bool HomeScreen::tracked() const {
  return dynamic_cast<ProxyRecoveryHostControl*>(options_.control.get()) != nullptr;
}

// This is a separate question from tracked(), not its negation: it asks whether the control can
// report protection.
bool HomeScreen::native() const {
  return dynamic_cast<ProtectionHostControl*>(options_.control.get()) != nullptr;
}

bool HomeScreen::hasRecoveryRecord() const {
  auto* recovery = dynamic_cast<ProxyRecoveryHostControl*>(options_.control.get());
  return recovery != nullptr && recovery->hasRecoveryRecord();
}

// Awaits the call, stores its outcome and releases the busy flag. Without a generation the outcome
// is always stored, as for profile actions; with one it is stored only if no start, stop or
// release has begun since. A failure reaches `store` as an outcome and is not thrown.
template <class T>
Task<void> HomeScreen::Finish(bool* busy, Task<T> call, std::optional<int> generation,
                              std::function<void(const Outcome<T>&)> store) {
  QPointer<HomeScreen> alive(this);
  const Outcome<T> outcome = co_await Catch(call);
  // `busy` points into the screen, so nothing may be touched before this check.
  if (!alive) co_return {};
  // For example, a status call begun at generation 4 returns after a stop has raised it to 5: the
  // reply is dropped, but the flag below is still cleared, or the action would stay busy for good.
  if (!generation || *generation == generation_) store(outcome);
  *busy = false;
  emit changed();
  co_return {};
}

// Must run before a start, stop or release takes its own copy of generation_. The new token ends
// the running poll loop at its next wake, and the new generation makes replies already on their
// way stale.
void HomeScreen::BeginChange() {
  ++poll_token_;
  poll_running_ = false;
  ++generation_;
}

// Forgetting the failed health check matters as much as clearing the texts, since Observed would
// otherwise hold it against the next connection.
void HomeScreen::ClearStartResults() {
  health_failed_ = false;
  connection_.reset();
  engine_result_.reset();
  health_result_.reset();
  admission_result_.reset();
  protection_result_.reset();
}

// For a tracked control a failed remote check outweighs a later "proxy_ready". After such a
// failure a poll that answers "proxy_ready" becomes proxy_health_unconfirmed, and the headline
// does not return to available. Other replies, such as "idle", pass unchanged.
HostStatus HomeScreen::Observed(const HostStatus& reply) const {
  if (tracked() && health_failed_ && reply.ok && reply.HasState("proxy_ready")) {
    return HostStatus::Failed("proxy_health_unconfirmed");
  }
  return reply;
}

void HomeScreen::setEditorText(const QString& text) {
  // An unchanged text ends here, so a field that writes the loaded document back does not drop the
  // selection below.
  if (text == editor_) return;
  editor_ = text;
  emit editorTextChanged();
  // Edited text is no longer the saved profile, so the list must not go on marking it as selected.
  if (selected_profile_id_) {
    selected_profile_id_.reset();
  }
  // The main button follows each edit.
  emit changed();
}

void HomeScreen::toggleJson() {
  show_json_ = !show_json_;
  emit changed();
}

// ---- Saved profiles ----

void HomeScreen::listProfiles() { (void)ListProfiles(); }

Task<void> HomeScreen::ListProfiles() {
  QPointer<HomeScreen> alive(this);
  // The newest request wins. If request 2 starts while 1 is waiting, the reply to 1 is ignored and
  // listing_ stays set until 2 has answered.
  const int mine = ++list_generation_;
  listing_ = true;
  list_error_.reset();
  emit changed();
  const Outcome<HostStatus> outcome = co_await Catch(options_.control->listProfiles());
  if (!alive || mine != list_generation_) co_return {};
  if (outcome && outcome->ok) {
    // A successful reply without a list counts as an empty list.
    profiles_ = outcome->profiles.value_or(std::vector<StoredProfile>{});
    bool kept = false;
    for (const StoredProfile& p : profiles_) {
      kept = kept || (selected_profile_id_ && QString::fromStdString(p.id) == *selected_profile_id_);
    }
    // The selection survives a refresh only if its id is still among the profiles.
    if (!kept) selected_profile_id_.reset();
  } else {
    // The previous profiles and the selection stay after a failed read; listStatus shows this
    // error in place of their number.
    list_error_ = Text("Не удалось прочитать сохранённые профили");
  }
  listing_ = false;
  emit changed();
  co_return {};
}

void HomeScreen::saveProfile() { (void)SaveProfile(); }

// profile_busy_ is held until the list has been read again, so no other save or load can begin
// between the two steps.
Task<void> HomeScreen::SaveProfile() {
  if (profile_busy_ || !EditorNotBlank()) co_return {};
  QPointer<HomeScreen> alive(this);
  profile_busy_ = true;
  profile_error_.reset();
  emit changed();
  const Outcome<HostStatus> outcome = co_await Catch(options_.control->saveProfile(editor_));
  if (!alive) co_return {};
  const bool saved = outcome && outcome->ok;
  if (saved) {
    show_json_ = false;
  } else {
    profile_error_ = Text("Не удалось сохранить профиль");
  }
  // The outcome is shown at once, before the list is refreshed.
  emit changed();
  if (saved) {
    co_await Catch(ListProfiles());
    if (!alive) co_return {};
  }
  profile_busy_ = false;
  emit changed();
  co_return {};
}

void HomeScreen::loadProfile(const QString& given) {
  if (profile_busy_) return;
  // The id is copied because the reply arrives after the caller's reference may have gone.
  const QString id = given;
  profile_busy_ = true;
  profile_error_.reset();
  emit changed();
  (void)Finish<HostStatus>(&profile_busy_, options_.control->loadProfile(id), std::nullopt,
                           [this, id](const Outcome<HostStatus>& outcome) {
                             // A reply that succeeds but carries no document counts as a failure
                             // and leaves the editor as it was.
                             if (outcome && outcome->ok && outcome->profile) {
                               editor_ = QString::fromStdString(*outcome->profile);
                               emit editorTextChanged();
                               // The selection is set after editorTextChanged, so nothing that
                               // reacts to the new text can clear it again.
                               selected_profile_id_ = id;
                               show_json_ = false;
                             } else {
                               profile_error_ = Text("Не удалось загрузить профиль");
                             }
                           });
}

void HomeScreen::addNimbar() { (void)AddNimbar(); }

Task<void> HomeScreen::AddNimbar() {
  // A filled slot means that a dialog is open, and a second request is ignored.
  if (nimbar_dialog_) co_return {};
  QPointer<HomeScreen> alive(this);
  TaskSource<std::optional<QString>> dialog;
  // The slot must be filled before the signal, because a dialog that closes at once reports to
  // nimbarDialogClosed, which ignores an empty slot.
  nimbar_dialog_ = dialog;
  emit nimbarDialogRequested();
  const Outcome<std::optional<QString>> result = co_await Catch(dialog.task());
  if (!alive) co_return {};
  nimbar_dialog_.reset();
  // A cancelled dialog changes neither the editor nor the selection.
  if (!result || !*result) co_return {};
  editor_ = **result;
  emit editorTextChanged();
  selected_profile_id_.reset();
  show_json_ = false;
  emit changed();
  // SaveProfile returns at once while another profile action is busy; the document then stays in
  // the editor.
  co_await Catch(SaveProfile());
  co_return {};
}

void HomeScreen::nimbarDialogClosed(const QString& document) {
  if (!nimbar_dialog_) return;
  // The source is copied: settling it resumes the action, which empties the slot.
  const TaskSource<std::optional<QString>> dialog = *nimbar_dialog_;
  // An empty document stands for a cancelled dialog.
  dialog.Settle(document.isEmpty() ? std::nullopt : std::optional<QString>(document));
}

void HomeScreen::validateProfile() {
  if (validating_ || !EditorNotBlank()) return;
  validating_ = true;
  validation_.reset();
  emit changed();
  (void)Finish<HostStatus>(&validating_, options_.control->validateProfile(editor_), std::nullopt,
                           [this](const Outcome<HostStatus>& outcome) {
                             validation_ = OrFailed(outcome, "profile_unavailable");
                           });
}

// ---- Engine check and strict mode ----

void HomeScreen::check() {
  if (checking_) return;
  checking_ = true;
  local_check_.reset();
  check_failed_ = false;
  emit changed();
  // The callback is turned into a task so that Finish can handle it like any other call. With no
  // check supplied the source is settled with a failure at once, and check_failed_ is set by the
  // same path.
  TaskSource<diagnostics::LocalCheck> source;
  if (options_.check) {
    options_.check([source](diagnostics::LocalCheckResult result) {
      if (result) {
        source.Settle(*result);
      } else {
        source.Settle(Failure(ErrorKind::kFormat, result.error().text.toStdString()));
      }
    });
  } else {
    source.Settle(Failure(ErrorKind::kFileSystem, "runtime_not_packaged"));
  }
  (void)Finish<diagnostics::LocalCheck>(&checking_, source.task(), std::nullopt,
                                        [this](const Outcome<diagnostics::LocalCheck>& outcome) {
                                          if (outcome) {
                                            local_check_ = *outcome;
                                          } else {
                                            check_failed_ = true;
                                          }
                                        });
}

void HomeScreen::InitStrictMode() {
  if (vuru_service_ == nullptr) return;
  QPointer<HomeScreen> alive(this);
  vuru_service_->getStrictMode([alive](std::optional<bool> mode) {
    // If the service gives no mode, the switch keeps its present value.
    if (!alive || !mode) return;
    alive->strict_mode_ = *mode;
    emit alive->changed();
  });
}

void HomeScreen::toggleStrictMode(bool value) {
  if (vuru_service_ == nullptr || strict_busy_) return;
  strict_busy_ = true;
  emit changed();
  QPointer<HomeScreen> alive(this);
  vuru_service_->setStrictMode(value, [alive, value](bool done) {
    if (!alive) return;
    // The switch follows the service: strict_mode_ changes only once the call reports success, and
    // a refusal leaves the old value.
    if (done) alive->strict_mode_ = value;
    alive->strict_busy_ = false;
    emit alive->changed();
  });
}

// ---- Observations ----

void HomeScreen::checkHost() {
  if (host_checking_) return;
  host_checking_ = true;
  host_result_.reset();
  emit changed();
  (void)Finish<HostStatus>(&host_checking_, options_.control->status(), generation_,
                           [this](const Outcome<HostStatus>& outcome) {
                             host_result_ = OrFailed(outcome, "host_unavailable");
                             // In the tracked console this reply also drives the headline, and it
                             // goes through Observed so that a failed health check is not
                             // forgotten.
                             if (tracked()) connection_ = Observed(*host_result_);
                           });
}

void HomeScreen::checkManagedAdmission() {
  if (admission_checking_) return;
  admission_checking_ = true;
  admission_result_.reset();
  emit changed();
  (void)Finish<HostStatus>(&admission_checking_, options_.control->managedAdmission(), generation_,
                           [this](const Outcome<HostStatus>& outcome) {
                             // A failed call becomes an empty status, which admissionLines words
                             // as an unavailable check.
                             admission_result_ = outcome ? *outcome : HostStatus{};
                           });
}

void HomeScreen::checkProtection() {
  auto* protection = dynamic_cast<ProtectionHostControl*>(options_.control.get());
  // A control that cannot report protection makes this a no-op.
  if (protection_checking_ || protection == nullptr) return;
  protection_checking_ = true;
  protection_result_.reset();
  emit changed();
  (void)Finish<HostStatus>(&protection_checking_, protection->protectionStatus(), generation_,
                           [this](const Outcome<HostStatus>& outcome) {
                             protection_result_ = outcome ? *outcome : HostStatus{};
                           });
}

void HomeScreen::checkProxyRecovery() {
  auto* recovery = dynamic_cast<ProxyRecoveryHostControl*>(options_.control.get());
  if (recovery_checking_ || recovery == nullptr) return;
  recovery_checking_ = true;
  recovery_status_.reset();
  // recoveryText compares this number with the current generation, so the answer disappears as
  // soon as a start, stop or release begins.
  recovery_generation_ = generation_;
  emit changed();
  (void)Finish<ProxyRecoveryStatus>(
      &recovery_checking_, recovery->recoveryStatus(), generation_,
      [this](const Outcome<ProxyRecoveryStatus>& outcome) {
        recovery_status_ = outcome ? *outcome : ProxyRecoveryStatus{"unknown"};
      });
}

void HomeScreen::healthRemote() {
  if (health_checking_ || !lifecycle_.canCheckHealth()) return;
  // Only a direct control needs a document in the editor for this check.
  if (!tracked() && !EditorNotBlank()) return;
  health_checking_ = true;
  health_result_.reset();
  emit changed();
  (void)Finish<HostStatus>(&health_checking_, options_.control->healthRemote(editor_), generation_,
                           [this](const Outcome<HostStatus>& outcome) {
                             health_result_ = OrFailed(outcome, "remote_health_failed");
                             if (tracked()) {
                               // A later check that passes lifts the mark again.
                               health_failed_ = !health_result_->ok;
                               connection_ = *health_result_;
                             }
                           });
}

Task<void> HomeScreen::PollConnection() {
  // polling_ keeps a slow status call from overlapping with the next one, and no poll runs while a
  // stop is pending or unconfirmed.
  if (polling_ || lifecycle_.stopPending() || lifecycle_.blocked()) co_return {};
  QPointer<HomeScreen> alive(this);
  polling_ = true;
  const int generation = generation_;
  // The budget matters because a status call that never answered would leave polling_ set and
  // silence every later poll.
  const Outcome<HostStatus> outcome =
      co_await Catch(Within(options_.control->status(), clock_, kConnectionPollBudget));
  if (!alive) co_return {};
  // A reply from before a start or stop is dropped, while polling_ is released either way.
  if (generation == generation_) {
    connection_ = Observed(outcome ? *outcome : HostStatus::Failed("host_unavailable"));
    emit changed();
  }
  polling_ = false;
  co_return {};
}

// Sleeps first, since the connect reply is still fresh. The polls are not awaited, so a slow one
// does not delay the rhythm. A loop started with token 3 ends at its first wake after BeginChange
// has made it 4.
Task<void> HomeScreen::PollLoop(uint64_t token) {
  QPointer<HomeScreen> alive(this);
  for (;;) {
    co_await Catch(clock_.Sleep(kConnectionPollInterval));
    if (!alive || token != poll_token_) co_return {};
    (void)PollConnection();
  }
}

// ---- Start, connect, stop, release ----

void HomeScreen::startProfile() { (void)StartBody(false); }
void HomeScreen::connectProfile() { (void)StartBody(true); }

// Serves both start and connect, which differ in the busy flag, the place of the result and the
// polling that follows.
Task<void> HomeScreen::StartBody(bool connect) {
  if (!lifecycle_.canStart() || health_checking_ || !EditorNotBlank()) co_return {};
  QPointer<HomeScreen> alive(this);
  BeginChange();
  const int generation = generation_;
  // The reference points to a member, so it may be used again only after the alive check below.
  bool& busy = connect ? connecting_ : starting_;
  busy = true;
  ClearStartResults();
  emit changed();
  const Outcome<HostStatus> outcome = co_await Catch(lifecycle_.start(editor_, connect));
  if (!alive) co_return {};
  // A stop pressed meanwhile has raised the generation, so this late reply must not overwrite what
  // the stop has shown.
  if (generation == generation_) {
    if (connect) {
      connection_ = outcome ? Observed(*outcome) : HostStatus::Failed("connect_failed");
      // Polling begins only after a connect that succeeded.
      if (outcome && outcome->ok) {
        poll_running_ = true;
        (void)PollLoop(poll_token_);
      }
    } else {
      engine_result_ = OrFailed(outcome, "engine_start_failed");
    }
  }
  busy = false;
  emit changed();
  co_return {};
}

void HomeScreen::stopProfile() { (void)StopBody(); }

Task<void> HomeScreen::StopBody() {
  // A start in progress does not prevent a stop, which is how a start is cancelled.
  if (lifecycle_.stopPending() || releasing_) co_return {};
  QPointer<HomeScreen> alive(this);
  BeginChange();
  ClearStartResults();
  emit changed();
  // The stop begins before the next signal, so the page already finds stopPending() true when it
  // reads again.
  Task<HostStatus> stopping = lifecycle_.stop();
  // The page shows the stop pending.
  emit changed();
  const Outcome<HostStatus> outcome = co_await Catch(stopping);
  if (!alive) co_return {};
  if (outcome) {
    // The reply feeds both the engine text and the headline. A call that fails outright leaves
    // connection_ empty, so the headline claims no known state.
    engine_result_ = *outcome;
    connection_ = *outcome;
  } else {
    engine_result_ = HostStatus::Failed("engine_stop_failed");
  }
  // The start that was stopped may not have returned yet, so its flag is dropped here.
  starting_ = false;
  emit changed();
  co_return {};
}

void HomeScreen::releaseProxyRecovery() {
  if (!tracked() || releasing_ || connecting_ || starting_ || health_checking_ ||
      lifecycle_.stopPending()) {
    return;
  }
  // The generation is raised first, so release_generation_ and Finish both take the new number and
  // the result counts as current.
  BeginChange();
  releasing_ = true;
  release_result_.reset();
  recovery_status_.reset();
  release_generation_ = generation_;
  emit changed();
  (void)Finish<HostStatus>(&releasing_, lifecycle_.releaseClosedRecoveryRecord(), generation_,
                           [this](const Outcome<HostStatus>& outcome) {
                             release_result_ = OrFailed(outcome, "closure_release_unconfirmed");
                           });
}

// ---- Texts ----

QString HomeScreen::proxyHeadline() const {
  // The order is the rule: a pending or unconfirmed stop comes before anything a status reply
  // says, so an old "proxy_ready" cannot hide a block.
  if (lifecycle_.stopPending()) {
    return Text("Остановка запрошена — ожидаем завершения и очистки");
  }
  if (lifecycle_.blocked()) return Text("Остановка не подтверждена — новый запуск заблокирован");
  if (connecting_) return Text("Проверяем локальный прокси…");
  if (connection_ && connection_->ok) {
    if (connection_->HasState("idle")) return Text("Локальный прокси остановлен");
    if (connection_->HasState("proxy_ready")) return Text("Локальный прокси доступен");
    // This state proves only that the service can be reached, so the wording does not promise a
    // connection.
    if (connection_->HasState("tun_proxy_ready")) {
      return Text("Служба подключения доступна; подключение не подтверждено");
    }
  }
  return Text("Доступность прокси не подтверждена");
}

QString HomeScreen::listStatus() const {
  if (listing_) return Text("Загрузка сохранённых профилей…");
  if (list_error_) return *list_error_;
  if (profiles_.empty()) return Text("Сохранённых профилей пока нет");
  return Text("Сохранённых профилей: ") + QString::number(profiles_.size());
}

QVariantList HomeScreen::profiles() const {
  QVariantList list;
  for (const StoredProfile& p : profiles_) {
    // A profile with id a, engine b and transport c reads "a · b/c".
    list.append(QVariantMap{
        {"id", QString::fromStdString(p.id)},
        {"text", QString::fromStdString(p.id) + Text(" · ") + QString::fromStdString(p.engine) +
                     "/" + QString::fromStdString(p.transport)}});
  }
  return list;
}

int HomeScreen::selectedIndex() const {
  // The index is looked up from the id each time, so it stays right when the list changes order;
  // -1 means that nothing in the list is selected.
  if (!selected_profile_id_) return -1;
  for (size_t i = 0; i < profiles_.size(); ++i) {
    if (QString::fromStdString(profiles_[i].id) == *selected_profile_id_) return int(i);
  }
  return -1;
}

QString HomeScreen::stopLabel() const {
  // The retry wording applies only between attempts. Once the repeated stop is pending, the label
  // falls through to the ones below.
  if (lifecycle_.blocked() && !lifecycle_.stopPending()) return Text("Повторить остановку");
  if (connecting_ || starting_) return Text("Отменить и остановить");
  return Text("Остановить");
}

QString HomeScreen::engineResultText() const {
  if (!engine_result_) return {};
  // engine_result_ holds replies to both starting and stopping, so "idle" has to be tested before
  // the general success text.
  if (engine_result_->ok && engine_result_->HasState("idle")) return Text("Остановка подтверждена");
  if (engine_result_->ok) {
    return Text("Engine работает (") + QString::fromStdString(engine_result_->state.value_or("")) +
           ")";
  }
  if (engine_result_->HasError("stop_unconfirmed")) {
    return Text("Очистка не подтверждена. Повторите остановку; не удаляйте журналы.");
  }
  return Text("Состояние engine не подтверждено");
}

QString HomeScreen::connectionText() const {
  return connection_ ? connectionLabel(*connection_) : QString();
}

QString HomeScreen::validationText() const {
  if (!validation_) return {};
  return validation_->ok ? Text("Профиль принят host") : Text("Профиль отклонён host");
}

QString HomeScreen::healthResultText() const {
  if (!health_result_) return {};
  return health_result_->ok ? Text("Удалённый health-check пройден")
                            : Text("Удалённый health-check не пройден");
}

QStringList HomeScreen::localCheckLines() const {
  if (!local_check_) return {};
  auto line = [](const char* name, bool passed) {
    return Text(name) + (passed ? Text("успешно") : Text("ошибка"));
  };
  return {local_check_->allPassed() ? Text("Локальная проверка пройдена")
                                    : Text("Локальная проверка не пройдена"),
          line("Xray: ", local_check_->xray), line("Mihomo: ", local_check_->mihomo),
          line("sing-box: ", local_check_->singBox)};
}

QStringList HomeScreen::admissionLines() const {
  if (!admission_result_) return {};
  if (!admission_result_->ok || !admission_result_->admission) {
    return {Text("Проверка недоступна. Убедитесь, что служба обновлена и работает.")};
  }
  const ManagedAdmission& admission = *admission_result_->admission;
  QStringList lines{admission.admissionReady
                        ? Text("Предварительных барьеров нет. Подключение не включено.")
                        : Text("Запуск TUN пока заблокирован. Подключение не включено.")};
  // The blockers follow the summary line in the order the service sent them.
  for (const std::string& blocker : admission.blockers) lines.append(AdmissionBlockerText(blocker));
  return lines;
}

QStringList HomeScreen::protectionLines() const {
  if (!protection_result_) return {};
  if (!protection_result_->ok || !protection_result_->protection) {
    return {Text("Статус защиты недоступен. Нужна обновлённая работающая служба; локальный host "
                 "её не заменяет.")};
  }
  const ProtectionSnapshot& snapshot = *protection_result_->protection;
  // An unknown state gets the unconfirmed wording and is never presented as protection in force.
  QStringList lines{Text(FromTable(
      {
          {"disabled", "Постоянные правила защиты не установлены"},
          {"armed", "Базовые правила присутствуют. Защита подключения ещё не подтверждена"},
          {"recovery_required", "Нужна проверка оставшихся правил. Не удаляйте журналы"},
      },
      snapshot.state, "Состояние защиты не подтверждено"))};
  for (const std::string& blocker : snapshot.blockers) lines.append(ProtectionBlockerText(blocker));
  return lines;
}

QString HomeScreen::recoveryText() const {
  // An answer read at generation 6 is hidden once a stop makes it 7, since it describes the
  // situation before the change.
  if (!recovery_status_ || recovery_generation_ != generation_) return {};
  return recovery_status_->label();
}

// Repeats the conditions under which releaseProxyRecovery would return without acting, apart from
// its test for a tracked control. Keep the two in step, or the button will be enabled and do
// nothing.
bool HomeScreen::releaseEnabled() const {
  return !releasing_ && !connecting_ && !starting_ && !health_checking_ &&
         !lifecycle_.stopPending();
}

QString HomeScreen::releaseText() const {
  // A later start or stop hides the result of an earlier release in the same way.
  if (!release_result_ || release_generation_ != generation_) return {};
  return release_result_->ok
             ? Text("Запись снята по подтверждению остановки. Это не проверка подключения. Если "
                    "запуск ещё заблокирован, откройте приложение заново.")
             : Text("Запись сохранена: подтверждение остановки или удаление записи не удалось "
                    "проверить.");
}

QString HomeScreen::hostResultText() const {
  if (!host_result_) return {};
  if (!host_result_->ok) return Text("IPC недоступен");
  // A reply with state "idle" reads "IPC доступен (idle)"; one without a state leaves the brackets
  // empty.
  return Text("IPC доступен (") + QString::fromStdString(host_result_->state.value_or("")) + ")";
}

}  // namespace vantora::ui::console
