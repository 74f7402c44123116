// MobileVpnController on the Android path.
#include "mobile/core/controller.h"

#include "client/runtime/internal/json/strict.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/internal/strings/unicode.h"
#include "client/runtime/profile/subscription/mask.h"
#include "client/runtime/profile/subscription/url.h"
#include "mobile/core/documents.h"
#include "mobile/core/generator.h"
#include "mobile/core/sanitize.h"

namespace vantora::mobile {
namespace {

// Unset text and text of nothing but whitespace count alike, so a link of "  " leaves
// hasSubscription false and an error message of spaces gives the generic error text.
bool Blank(const std::optional<std::string>& text) {
  return !text || strings::TrimUnicodeSpace(*text).empty();
}

// The failure's text without its first "Exception: ".
std::string FailureText(const Error& error) {
  std::string text = error.Text();
  // 11 is the length of "Exception: " with its space, so the marker alone is cut: "Exception:
  // timeout" becomes "timeout". Text without the marker stays as it is.
  if (size_t at = text.find("Exception: "); at != std::string::npos) text.erase(at, 11);
  return text;
}

// The subscription named in a report: the masked last path segment of its link.
std::string SubscriptionId(const std::optional<std::string>& link) {
  // A missing link and one that does not parse both give an empty id, so a report can still be
  // sent without one.
  if (!link) return {};
  auto parsed = profile::subscription::ParseURL(*link);
  if (!parsed) return {};
  std::string_view path = parsed->path;
  while (path.ends_with('/')) path.remove_suffix(1);
  // With no slash left, rfind gives npos and npos + 1 wraps to 0, so the whole path is taken.
  // Trailing slashes have to go first, or the segment would be empty: "/sub/abc/" becomes
  // "/sub/abc", the last slash is at 4, and "abc" is masked.
  return profile::subscription::maskToken(path.substr(path.rfind('/') + 1));
}

}  // namespace

std::string DebugText(MobileConnectionStatus status) {
  // The enumerator's value is the index, so the order here must match MobileConnectionStatus:
  // degraded is 5 and reads kNames[5]. A new enumerator needs its name at the same position.
  static constexpr const char* kNames[] = {"disconnected", "needsPermission", "connecting",
                                           "reconnecting", "connected", "degraded",
                                           "disconnecting", "error"};
  return std::string("MobileConnectionStatus.") + kNames[static_cast<int>(status)];
}

bool MobileVpnState::hasSubscription() const { return !Blank(subscriptionUrl); }
bool MobileVpnState::hasPendingSubscription() const { return !Blank(pendingSubscriptionUrl); }

std::string MobileVpnState::displayText() const {
  switch (status) {
    case MobileConnectionStatus::disconnected: return "Отключено";
    case MobileConnectionStatus::needsPermission: return "Требуется разрешение на подключение";
    case MobileConnectionStatus::connecting: return "Подключение…";
    case MobileConnectionStatus::reconnecting: return "Переподключение…";
    // The tunnel can be up while `healthy` is false; the text then says that the connection is
    // being checked.
    case MobileConnectionStatus::connected: return healthy ? "Подключено" : "Связь проверяется…";
    case MobileConnectionStatus::degraded:
      return "Защищённое подключение недоступно — трафик идёт напрямую";
    case MobileConnectionStatus::disconnecting: return "Отключение…";
    // Leaves the switch for the message handling below; the other statuses have returned their
    // text by then.
    case MobileConnectionStatus::error: break;
  }
  if (Blank(errorMessage)) return "Ошибка подключения";
  return "Ошибка: " + std::string(strings::TrimUnicodeSpace(*errorMessage));
}

// Builds the next state from a full copy, so a field that the change leaves unset keeps its value.
// Set and Change publish the result; this function itself touches no controller state.
MobileVpnState CopyWith(const MobileVpnState& s, const MobileVpnStateChange& c) {
  MobileVpnState n = s;
  if (c.status) n.status = *c.status;
  if (c.healthy) n.healthy = *c.healthy;
  if (c.selectedNodeId) n.selectedNodeId = *c.selectedNodeId;
  if (c.selectedNodeName) n.selectedNodeName = *c.selectedNodeName;
  // Two levels of optional: the outer one says whether to change the message, the inner one is the
  // new value. An outer value holding none therefore clears the message, while an unset outer one
  // keeps it.
  if (c.errorMessage) n.errorMessage = *c.errorMessage;
  if (c.subscriptionUrl) n.subscriptionUrl = c.subscriptionUrl;
  // A single optional cannot express clearing: unset means keep. Code that must drop the expiry
  // resets it on the copied state, as saveSubscription does.
  if (c.subscriptionExpiresAt) n.subscriptionExpiresAt = c.subscriptionExpiresAt;
  if (c.connectedSince) n.connectedSince = *c.connectedSince;
  n.pingMs.reset();
  if (c.wasPermissionDenied) n.wasPermissionDenied = *c.wasPermissionDenied;
  // An import error lives only until the next change of any kind. A refused link sets it, and a
  // following host event that changes the state removes it.
  n.subscriptionImportError = c.subscriptionImportError;
  if (c.pendingSubscriptionUrl) n.pendingSubscriptionUrl = c.pendingSubscriptionUrl;
  // Runs after the assignment above, so clearing wins when a change carries both a pending link
  // and the clear flag.
  if (c.clearPendingSubscription) n.pendingSubscriptionUrl.reset();
  if (c.isLockdownEnabled) n.isLockdownEnabled = *c.isLockdownEnabled;
  if (c.strictMode) n.strictMode = *c.strictMode;
  if (c.fallbackDirect) n.fallbackDirect = *c.fallbackDirect;
  return n;
}

MobileVpnController::MobileVpnController(MobilePlatformBridge& bridge,
                                         MobileVpnControllerOptions options)
    : bridge_(bridge), options_(std::move(options)), manager_([&] {
        // Reads options_, which must therefore stay declared before manager_ in the class: members
        // are initialised in declaration order.
        MobileSubscriptionOptions sub = options_.subscription;
        // Replaces whatever provider the options carried. The lambda keeps a reference to the
        // bridge, so the bridge has to outlive the manager.
        sub.headersProvider = [&bridge](const Context& ctx) { return bridge.getSubscriptionHeaders(ctx); };
        return sub;
      }()) {
  const Context ctx = Context::Background();
  if (options_.useCrashReportSettings) options_.useCrashReportSettings();
  std::shared_ptr<bool> open = open_;
  // The handlers hold their own share of the flag, so a late call can still read it once the
  // controller is gone, and it returns before touching `this`.
  bridge_.listenDeepLinks([this, open](const std::string& link) {
    if (*open) importLink(link);
  });
  // Takes the same path as a later deep link: it becomes a pending subscription to confirm and is
  // not saved here. No listener can be registered during construction, so the owner reads the
  // outcome from state().
  if (auto initial = bridge_.getInitialLink(ctx)) importLink(*initial);
  // The profile kept from the last run, when a cache is configured; it is read before anything
  // can connect or save, so neither waits on it.
  if (!options_.desktop && options_.subscription.cacheFile) {
    if (std::optional<MobileSubscriptionProfile> cached = manager_.loadFromCache()) {
      // connect works from profile_, not from the state, so both are filled; without profile_ it
      // would fail and ask for a subscription.
      profile_ = cached;
      MobileVpnStateChange change{.subscriptionUrl = cached->url,
                                  .subscriptionExpiresAt = cached->expiresAt};
      if (cached->selectedNodeId) change.selectedNodeId = cached->selectedNodeId;
      Change(change);
    }
  }
  checkHistoricalExitCrashes();
  Change({.isLockdownEnabled = bridge_.isLockdownEnabled(ctx)});
  // Called for its side effect: the state takes the host's strict mode. With a desktop session it
  // changes nothing.
  getStrictMode(ctx);
  bridge_.listenEvents([this, open](const std::string& text) {
    if (*open) OnHostEvent(text);
  });
  manager_.listen([this, open](const std::optional<MobileSubscriptionProfile>& profile) {
    if (!*open || !profile) return;
    profile_ = profile;
    // A profile without nodes leaves the tunnel nothing to run on, so a running or starting
    // connection is ended. No caller's context exists here, hence the background one.
    if (profile->nodes.empty() && (state_.status == MobileConnectionStatus::connected ||
                                   state_.status == MobileConnectionStatus::connecting)) {
      disconnect(Context::Background());
    }
  });
  if (MobileDesktopSession* desktop = options_.desktop) {
    // Registered before the stored status is read, so a change that comes after that read still
    // reaches the state.
    desktop->listenStatus([this, open](const DesktopSessionState& status) {
      if (*open) OnDesktopStatus(status);
    });
    // The session's stored subscription and status; a failing load leaves the state as it is.
    if (auto stored = desktop->getSubscription(ctx); stored && *stored) {
      MobileVpnStateChange change{.subscriptionUrl = (*stored)->url};
      change.subscriptionExpiresAt = (*stored)->expiresAt;
      Change(change);
    }
    if (auto status = desktop->getStatus(ctx)) OnDesktopStatus(*status);
  }
}

void MobileVpnController::OnDesktopStatus(const DesktopSessionState& status) {
  using D = DesktopSessionStatus;
  using M = MobileConnectionStatus;
  // Starting from error means that a value outside the listed cases also shows as an error.
  M mapped = M::error;
  switch (status.status) {
    case D::disconnected: mapped = M::disconnected; break;
    case D::connecting: mapped = M::connecting; break;
    case D::connected: mapped = M::connected; break;
    case D::disconnecting: mapped = M::disconnecting; break;
    case D::reconnecting: mapped = M::reconnecting; break;
    // The session's degraded and protected states show as errors here, while the host's "degraded"
    // event has a status of its own with direct fallback.
    case D::error:
    case D::protectedState:
    case D::degraded: mapped = M::error; break;
  }
  Change({.status = mapped,
          .healthy = status.healthy,
          .errorMessage = status.errorMessage,
          .connectedSince = status.connectedSince});
}

MobileVpnController::~MobileVpnController() { dispose(); }

WallTime MobileVpnController::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// The single place where the state is replaced, reported and published. After dispose it does
// nothing, so actions still under way can finish without effect.
void MobileVpnController::Set(MobileVpnState next) {
  if (!*open_) return;
  // Compares the old state with the new one, so it must run before state_ is replaced. Only the
  // step into error is reported: connecting to error sends one report, error to error sends none.
  // Without a subscription nothing is sent.
  if (next.status == MobileConnectionStatus::error && state_.status != MobileConnectionStatus::error &&
      next.hasSubscription() && next.errorMessage != std::string(kAddSubscriptionText) &&
      options_.reportError) {
    options_.reportError({"ANDROID_CONNECTION_ERROR", next.errorMessage.value_or(""), "android",
                          SubscriptionId(next.subscriptionUrl)});
  }
  // Replaced before the listeners run, so one that calls state() sees the new value.
  state_ = std::move(next);
  for (const Listener& listener : listeners_) listener(state_);
}

// Accepts a bare state word or a JSON object with `state` and optional extras. Both forms are
// reduced to one word, which then selects the change.
void MobileVpnController::OnHostEvent(const std::string& text) {
  std::string word = text;
  std::optional<bool> lockdown, strict;
  std::optional<WallTime> since;
  if (text.starts_with('{') && text.ends_with('}')) {
    Result<Json> read = ReadDocument(text, json::kMaxDepth);
    if (read && read->is_object()) {
      const Json& event = *read;
      // Without a text `state` the word stays the whole JSON text. It begins with a brace, matches
      // no branch below, and the event is dropped together with its flags.
      word = event.contains("state") && event.at("state").is_string() ? event.at("state").get<std::string>() : text;
      if (event.contains("isLockdown") && event.at("isLockdown").is_boolean()) lockdown = event.at("isLockdown").get<bool>();
      if (event.contains("strictMode") && event.at("strictMode").is_boolean()) strict = event.at("strictMode").get<bool>();
      const Json connected = event.value("connectedSince", Json(nullptr));
      // A whole number counts as milliseconds since the epoch: 1500 is one and a half seconds
      // after it. Zero, negative numbers and a missing field leave `since` unset.
      if (connected.is_number_integer() && connected.get<int64_t>() > 0) {
        since = WallTime(std::chrono::milliseconds(connected.get<int64_t>()));
      } else if (connected.is_string() && !connected.get_ref<const std::string&>().empty()) {
        since = ParseIsoTime(connected.get<std::string>());
      }
      // The host's JSON form of an error carries its words in `message`: they are the error.
      if (strings::AsciiLower(word) == "error" && event.contains("message") &&
          event.at("message").is_string() && !event.at("message").get_ref<const std::string&>().empty()) {
        // The joined text still begins with "error", so the prefix test below accepts it: state
        // "error" with message "no route" gives "error: no route".
        word = word + ": " + event.at("message").get<std::string>();
      }
    }
  }
  // Lower case serves the matching only; the error message keeps the host's own spelling from
  // `word`.
  const std::string lower = strings::AsciiLower(word);
  MobileVpnStateChange c{.isLockdownEnabled = lockdown, .strictMode = strict};
  // An empty inner optional. Assigning it sets the outer one and so clears the message; assigning
  // std::nullopt would leave the field unset and keep the old message.
  const std::optional<std::string> cleared;
  if (lower == "idle" || lower == "disconnected") {
    c.status = MobileConnectionStatus::disconnected;
    c.wasPermissionDenied = false;
    c.errorMessage = cleared;
    c.connectedSince = std::optional<WallTime>();
    c.fallbackDirect = false;
  } else if (lower == "reconnecting" || lower == "connecting") {
    c.status = lower == "connecting" ? MobileConnectionStatus::connecting : MobileConnectionStatus::reconnecting;
    c.errorMessage = cleared;
    // Without a time in the event the earlier start is kept, so a short reconnect does not lose
    // it.
    if (since) c.connectedSince = since;
  } else if (lower == "connected") {
    c.status = MobileConnectionStatus::connected;
    c.healthy = true;
    c.errorMessage = cleared;
    c.fallbackDirect = false;
    // The event's time comes first, then the one already held, then the clock. A repeated
    // "connected" without a time therefore does not restart the count.
    c.connectedSince = since ? since : state_.connectedSince ? state_.connectedSince : Now();
  } else if (lower == "degraded") {
    c.status = MobileConnectionStatus::degraded;
    c.healthy = false;
    c.errorMessage = cleared;
    c.fallbackDirect = true;
    c.connectedSince = std::optional<WallTime>();
  } else if (lower == "disconnecting") {
    c.status = MobileConnectionStatus::disconnecting;
    c.errorMessage = cleared;
    c.fallbackDirect = false;
    c.connectedSince = std::optional<WallTime>();
  } else if (lower == "needs_permission") {
    // Changes the status alone; the message and the denied flag are set by prepareVpn.
    c.status = MobileConnectionStatus::needsPermission;
  } else if (lower.starts_with("error")) {
    c.status = MobileConnectionStatus::error;
    c.errorMessage = word;
    c.connectedSince = std::optional<WallTime>();
  } else {
    // An unknown word changes nothing, not even the lockdown and strict mode flags read above.
    return;
  }
  Change(c);
}

void MobileVpnController::Fail(const Error& error) {
  Change({.status = MobileConnectionStatus::error, .errorMessage = FailureText(error)});
}

bool MobileVpnController::prepareVpn(const Context& ctx) {
  auto granted = bridge_.prepareVpn(ctx);
  // A failed call and a refusal are treated alike: both end in needsPermission below.
  if (granted && *granted) {
    // Consent undoes only needsPermission. When connect calls this the status is connecting, and
    // it stays so.
    Change({.status = state_.status == MobileConnectionStatus::needsPermission
                          ? MobileConnectionStatus::disconnected
                          : state_.status,
            .errorMessage = std::optional<std::string>(),
            .wasPermissionDenied = false});
    return true;
  }
  Change({.status = MobileConnectionStatus::needsPermission,
          .errorMessage = std::string(kPermissionText),
          .wasPermissionDenied = true});
  return false;
}

void MobileVpnController::connect(const Context& ctx) {
  Change({.status = MobileConnectionStatus::connecting, .errorMessage = std::optional<std::string>()});
  // Taken before the permission request, which can wait for the user. disconnect and
  // cancelPendingConnect raise the counter in the meantime.
  const uint64_t generation = connect_generation_;
  // The order of the two tests matters: the counter is compared only after the permission is
  // answered. If it is 4 before and 5 after, the connect was cancelled and returns without writing
  // a status over the one disconnect set.
  if (!prepareVpn(ctx) || generation != connect_generation_) return;
  if (options_.desktop) {
    if (Status started = options_.desktop->connect(ctx); !started) Fail(started.error());
    return;
  }
  if (!profile_) return Fail(Error::WithText("bad_state", "Bad state: Сначала загрузите профиль подписки"));
  const MobileConnectSettings settings = options_.settings ? options_.settings() : MobileConnectSettings{};
  std::vector<std::string> disallowed =
      resolveDisallowedApplications(settings.gameBypass, *profile_, settings.perAppBypass);
  // Points into profile_->nodes, so profile_ must not be replaced before startVpn is called. The
  // choice falls in three steps: the first node fitting the transport, then the selected id, then
  // the first node.
  const MobileNode* node = nullptr;
  for (const MobileNode& n : profile_->nodes) {
    // An explicit transport overrides the user's selected node. "auto" matches neither branch, so
    // the selection decides.
    if (settings.transportProtocol == "hysteria2" &&
        (n.role == MobileNodeRole::primary || n.protocol == MobileProtocol::hysteria2)) {
      node = &n;
    } else if (settings.transportProtocol == "xhttp" &&
               (n.role == MobileNodeRole::backup || n.protocol == MobileProtocol::vless ||
                strings::AsciiLower(n.name).contains("xhttp"))) {
      node = &n;
    }
    if (node) break;
  }
  if (!node) {
    for (const MobileNode& n : profile_->nodes) {
      if (n.id == state_.selectedNodeId) node = &n;
      if (node) break;
    }
  }
  // Covers a selected id that the profile does not hold, such as the default one. The failure
  // below is then reached only with an empty node list.
  if (!node && !profile_->nodes.empty()) node = &profile_->nodes.front();
  if (!node) return Fail(Error::WithText("bad_state", "Bad state: Выбранный узел отсутствует в подписке"));
  // The loopback inbound's account lives for this session only and goes to the host alone.
  auto socks = NewSocksCredentials();
  if (!socks) return Fail(socks.error());
  GenerateOptions generate{.customBypassDomains = settings.customBypassDomains,
                           .lanBypass = settings.lanBypass,
                           .gameBypass = settings.gameBypass,
                           .blockIpv6 = settings.blockIpv6,
                           .transportProtocol = settings.transportProtocol};
  auto config = generateCleanXrayConfig(*profile_, node, *socks, generate);
  if (!config) return Fail(config.error());
  // Only a failure is written here. After a successful start the status stays connecting until the
  // host's events move it on.
  Status started = bridge_.startVpn(ctx, state_.subscriptionUrl.value_or(""), node->id,
                                    DumpText(*config), disallowed);
  if (!started) Fail(started.error());
}

void MobileVpnController::disconnect(const Context& ctx) {
  // Raised before anything else, so that a connect waiting for permission sees itself cancelled
  // even if the stop below fails.
  ++connect_generation_;
  Change({.status = MobileConnectionStatus::disconnecting});
  Status stopped = options_.desktop ? options_.desktop->disconnect(ctx) : bridge_.stopVpn(ctx);
  if (!stopped) return Fail(stopped.error());
  // Set without waiting for the host's event. An "idle" or "disconnected" event that follows
  // repeats the status and also clears the start time and the direct fallback.
  Change({.status = MobileConnectionStatus::disconnected,
          .errorMessage = std::optional<std::string>(),
          .wasPermissionDenied = false});
}

void MobileVpnController::reconnect(const Context& ctx) {
  if (state_.status != MobileConnectionStatus::connected &&
      state_.status != MobileConnectionStatus::connecting) {
    return;
  }
  disconnect(ctx);
  // connect reads the counter after disconnect has raised it, so the disconnect just made does not
  // cancel it.
  connect(ctx);
}

void MobileVpnController::retryConnection(const Context& ctx) {
  Change({.status = MobileConnectionStatus::connecting, .errorMessage = std::optional<std::string>()});
  if (options_.desktop) {
    if (Status started = options_.desktop->connect(ctx); !started) Fail(started.error());
    return;
  }
  // When the host does not take the retry, the whole connect runs, with permission, node choice
  // and a new configuration.
  if (!bridge_.retryVpn(ctx)) connect(ctx);
}

Result<MobileSubscriptionProfile> MobileVpnController::saveSubscription(const Context& ctx,
                                                                        std::string_view raw) {
  // A copy is needed: refreshSubscription passes a view of the text inside state_, which the
  // changes below replace.
  const std::string link(strings::TrimUnicodeSpace(raw));
  if (link.empty()) return Error::WithText(std::string(kSubscriptionArgument), std::string(kEmptyLinkText));
  if (options_.desktop) {
    auto stored = options_.desktop->saveSubscription(ctx, link);
    if (!stored) return stored.error();
    MobileVpnState next = CopyWith(state_, {.errorMessage = std::optional<std::string>(),
                                            .subscriptionUrl = stored->url,
                                            .clearPendingSubscription = true});
    // Assigned on the copy so that a missing expiry clears the old one, and the listeners still
    // get a single update.
    next.subscriptionExpiresAt = stored->expiresAt;
    Set(std::move(next));
    checkHistoricalExitCrashes();
    // Carries only the link and the expiry. The desktop path leaves profile_ alone, and its
    // connect does not read it.
    MobileSubscriptionProfile profile;
    profile.url = stored->url;
    profile.expiresAt = stored->expiresAt;
    return profile;
  }
  std::optional<std::vector<std::string>> before;
  // Taken before the save, because the manager's listener can replace profile_ during it and the
  // comparison below needs the old list.
  if (profile_) before = profile_->disallowedApplications;
  auto saved = manager_.saveSubscription(ctx, link);
  if (!saved) {
    const Error& e = saved.error();
    const bool running = state_.status == MobileConnectionStatus::connected ||
                         state_.status == MobileConnectionStatus::connecting;
    // An expired or revoked answer for another link than the profile's says nothing about the
    // profile the user holds, and the manager kept it: so does the state, and the tunnel that
    // runs on it goes on. The caller still learns of the refusal.
    const bool other_link =
        profile_ && profile_->url != MobileSubscriptionManager::normalizeSubscriptionUrl(link);
    if (other_link && (e.Is(kSubscriptionExpired) || e.Is(kSubscriptionRevoked))) return e;
    if (e.Is(kSubscriptionExpired)) {
      // isExpired asks for a time strictly later than the expiry, so Now() itself would not count
      // yet. One second earlier makes it true at once.
      Change({.errorMessage = e.Text(), .subscriptionUrl = link,
              .subscriptionExpiresAt = Now() - std::chrono::seconds(1)});
      if (running) disconnect(ctx);
    } else if (e.Is(kSubscriptionRevoked)) {
      Change({.errorMessage = e.Text(), .subscriptionUrl = link});
      if (running) disconnect(ctx);
    } else if (e.Is(kSubscriptionLimit) || e.Is(kSubscriptionUnavailable)) {
      // These refusals show their message but leave the link, the expiry and a running tunnel as
      // they are. Errors of other kinds go to the caller without changing the state.
      Change({.errorMessage = e.Text()});
    }
    return e;
  }
  profile_ = *saved;
  MobileVpnStateChange c{.errorMessage = std::optional<std::string>(), .subscriptionUrl = saved->url,
                         .clearPendingSubscription = true};
  c.subscriptionExpiresAt = saved->expiresAt;
  if (saved->selectedNodeId) c.selectedNodeId = saved->selectedNodeId;
  if (!saved->expiresAt) {
    MobileVpnState next = CopyWith(state_, c);
    // A profile without an expiry must drop the old date, which a change cannot express, so it is
    // reset on the copy.
    next.subscriptionExpiresAt.reset();
    Set(std::move(next));
  } else {
    Change(c);
  }
  // Order and duplicates do not matter to the comparison: {b, a, a} and {a, b} are equal and cause
  // no reconnect.
  auto as_set = [](std::vector<std::string> list) {
    std::ranges::sort(list);
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
  };
  // The host receives the application list only when the tunnel starts, so a new list needs a
  // reconnect. Without an earlier profile the old list counts as empty.
  if (state_.status == MobileConnectionStatus::connected &&
      as_set(saved->disallowedApplications) != as_set(before.value_or(std::vector<std::string>{}))) {
    reconnect(ctx);
  }
  checkHistoricalExitCrashes();
  return saved;
}

void MobileVpnController::refreshSubscription(const Context& ctx) {
  if (Blank(state_.subscriptionUrl)) return;
  IgnoreError(saveSubscription(ctx, *state_.subscriptionUrl));  // a refresh fails quietly
}

void MobileVpnController::confirmPendingSubscription(const Context& ctx) {
  if (!state_.pendingSubscriptionUrl) return;
  // Copied because the next change clears the pending link in the state. Clearing before the save
  // also makes a second confirmation during it return at once.
  const std::string link = *state_.pendingSubscriptionUrl;
  Change({.clearPendingSubscription = true});
  if (!saveSubscription(ctx, link) && *open_) {
    // Comes after saveSubscription, since a change made there would clear the import error. The
    // link is no longer pending, so the user has to import it again.
    Change({.subscriptionImportError = std::string(kImportFailedText)});
  }
}

void MobileVpnController::cancelPendingSubscription() { Change({.clearPendingSubscription = true}); }

void MobileVpnController::selectNode(std::string id, std::string name) {
  // Changes the state only. A running tunnel keeps its node, and the next connect reads the new
  // id.
  Change({.selectedNodeId = std::move(id), .selectedNodeName = std::move(name)});
}

bool MobileVpnController::getStrictMode(const Context& ctx) {
  if (options_.desktop) return state_.strictMode;
  bool strict = bridge_.getStrictMode(ctx);
  Change({.strictMode = strict});
  return strict;
}

void MobileVpnController::setStrictMode(const Context& ctx, bool strictMode) {
  // The state takes the value before the host is told and does not wait for its answer.
  Change({.strictMode = strictMode});
  if (!options_.desktop) bridge_.setStrictMode(ctx, strictMode);
}

void MobileVpnController::importLink(std::string_view raw) {
  if (!*open_) return;
  const std::string link(strings::TrimUnicodeSpace(raw));
  if (link.empty() || link.starts_with("vantora://test-crash")) return;
  if (MobileSubscriptionManager::isValidVantoraSubscriptionUrl(link)) {
    // Only held for the user: nothing is fetched until confirmPendingSubscription. A newer link
    // replaces one still pending.
    Change({.pendingSubscriptionUrl = MobileSubscriptionManager::normalizeSubscriptionUrl(link)});
    return;
  }
  Change({.subscriptionImportError =
              "Неверный формат ссылки. Требуется HTTPS-ссылка на домен " + options_.serviceDomain});
}

void MobileVpnController::dispose() {
  *open_ = false;
  // The flag is lowered first, so a callback arriving during the rest is ignored. The destructor
  // calls dispose again after an explicit call, so each step here, the manager's included, has to
  // bear a second run.
  listeners_.clear();
  manager_.dispose();
}

}  // namespace vantora::mobile
