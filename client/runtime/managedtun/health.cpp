/*
 * Checks that traffic gets out through the engine's loopback proxy: one HTTP exchange with the
 * profile's health URL must end in a 2xx status. A failed exchange becomes an error that carries a
 * progress record as JSON text, which ManagedHealthFailureProgress reads back.
 * waitManagedStartupHealth depends on that round trip: it repeats the caller's check only while
 * the record shows a connection cut off during the TLS handshake. Errors without a record, such as
 * a refused policy, therefore end the wait at once.
 */
#include "client/runtime/managedtun/health.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/managedtun/http_exchange.h"
#include "client/runtime/managedtun/shared.h"
#include "client/runtime/profile/compile/native.h"

namespace vantora::managedtun {
namespace {

constexpr std::string_view kProgressCode = "managed_health_progress";

// Half-open range, 10000 to 11999, in which the Winsock codes lie; WSAETIMEDOUT, for example, is
// 10060. Codes outside it are not reported as socket failures.
bool IsSocketCode(uint32_t code) { return code >= 10000 && code < 12000; }

}  // namespace

Error managedHealthError(const ManagedHealthProgress& progress) {
  // Builds two layers: the outer error has the public code, and its cause holds the record as its
  // text. If writing the record fails, the text {} still reads back as a record with default
  // fields.
  Result<std::string> detail = ManagedHealthProgressJSON(progress).Dump();
  return Error::WithCause(std::string(kManagedEgressFailed), std::string(kManagedEgressFailed),
                          Error::WithText(std::string(kProgressCode), detail.value_or("{}")));
}

namespace {

// The failure record of an exchange that did not pass.
Error Failure(const HttpOutcome& outcome, int http_status) {
  ManagedHealthProgress p;
  p.ProxyDialStarted = outcome.progress.dial_started;
  p.ProxyConnected = outcome.progress.dial_done;
  p.ProxyStatus = outcome.progress.proxy_status;
  p.TLSStarted = outcome.progress.tls_started;
  p.TLSComplete = outcome.progress.tls_done;
  p.HTTPStatus = http_status;
  const std::optional<Error>& error = outcome.error;
  // Without an error, the exchange ended in a status outside 2xx. These flags then stay false and
  // the kind ends up as kFailureOther, so HTTPStatus tells what went wrong.
  if (error) {
    p.Canceled = error->Is(kContextCanceled);
    p.Timeout = error->Is(kContextDeadlineExceeded);
    p.EndOfStream = outcome.end_of_stream;
    p.NonTLSHTTP = outcome.non_tls_http;
  }
  const std::optional<uint32_t> code = error ? error->WinCode() : std::nullopt;
  // The first match wins. A TLS or certificate finding outranks the socket code beneath it, and so
  // does an end of stream; SocketCode then stays 0.
  if (error && outcome.record_header) {
    p.FailureKind = kFailureTLSRecordHeader;
  } else if (error && outcome.certificate) {
    p.FailureKind = kFailureCertificate;
  } else if (code && IsSocketCode(*code) && !outcome.end_of_stream) {
    p.FailureKind = kFailureSocket;
    p.SocketCode = *code;
  } else if (p.EndOfStream) {
    p.FailureKind = kFailureEndOfStream;
  } else if (p.Canceled || p.Timeout) {
    p.FailureKind = kFailureContextOrTimeout;
  } else {
    p.FailureKind = kFailureOther;
  }
  // A socket that timed out reports itself as a time-out.
  if (code && *code == win::kWsaTimedOut) p.Timeout = true;
  return managedHealthError(p);
}

std::string PasswordOf(const profile::Profile& profile) {
  return profile.Auth ? profile.Auth->Password : std::string();
}

Status Judge(const Context& ctx, const HttpOutcome& outcome) {
  if (outcome.error) {
    // Passed on as it is, without a progress record, so the startup wait does not retry it.
    if (outcome.error->Is(kProxyListenerNotOwned)) return *outcome.error;
    return Failure(outcome, 0);
  }
  // A 204 passes, while a 404 fails with HTTPStatus 404. Even a passing status yields to a context
  // that has ended in the meantime.
  if (outcome.status >= 200 && outcome.status <= 299) return ctx.Check();
  return Failure(outcome, outcome.status);
}

}  // namespace

vantora::json::Writer ManagedHealthProgressJSON(const ManagedHealthProgress& p) {
  // Empty fields are left out where FieldOmitEmpty is used. The reader fills in the same defaults,
  // 0 or an empty string, so nothing is lost; a field added here needs its counterpart there.
  vantora::json::Writer w;
  w.Field("proxyDialStarted", p.ProxyDialStarted)
      .Field("proxyConnected", p.ProxyConnected)
      .FieldOmitEmpty("proxyStatus", p.ProxyStatus)
      .Field("tlsStarted", p.TLSStarted)
      .Field("tlsComplete", p.TLSComplete)
      .FieldOmitEmpty("httpStatus", p.HTTPStatus)
      .Field("canceled", p.Canceled)
      .Field("timeout", p.Timeout)
      .Field("endOfStream", p.EndOfStream)
      .FieldOmitEmpty("failureKind", p.FailureKind)
      .FieldOmitEmpty("socketCode", p.SocketCode)
      .Field("nonTLSHTTP", p.NonTLSHTTP);
  return w;
}

std::optional<ManagedHealthProgress> ManagedHealthFailureProgress(const Error& error) {
  if (error.OwnCode() == kProgressCode) {
    // Parses with exceptions off: broken text gives a discarded value, which is not an object. The
    // search then ends without a record, and the causes below are not tried.
    nlohmann::json doc = nlohmann::json::parse(error.Text(), nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    ManagedHealthProgress p;
    p.ProxyDialStarted = doc.value("proxyDialStarted", false);
    p.ProxyConnected = doc.value("proxyConnected", false);
    p.ProxyStatus = doc.value("proxyStatus", 0);
    p.TLSStarted = doc.value("tlsStarted", false);
    p.TLSComplete = doc.value("tlsComplete", false);
    p.HTTPStatus = doc.value("httpStatus", 0);
    p.Canceled = doc.value("canceled", false);
    p.Timeout = doc.value("timeout", false);
    p.EndOfStream = doc.value("endOfStream", false);
    p.FailureKind = doc.value("failureKind", "");
    p.SocketCode = doc.value("socketCode", 0u);
    p.NonTLSHTTP = doc.value("nonTLSHTTP", false);
    return p;
  }
  // Searches depth first, the cause before the joined members, and returns the first record found,
  // so a record stays reachable after other errors are wrapped around it or joined to it.
  if (const Error* cause = error.Cause()) {
    if (auto p = ManagedHealthFailureProgress(*cause)) return p;
  }
  for (const Error& member : error.Joined()) {
    if (auto p = ManagedHealthFailureProgress(member)) return p;
  }
  return std::nullopt;
}

Status managedHealthPolicy(const profile::Profile& profile) {
  // The URL is tested before the password, so a profile that lacks both reports the URL.
  if (profile.HealthURL.empty()) return Error(kManagedHealthURLRequired);
  if (!profile.Auth || profile.Auth->Password.empty()) return profile::ErrInvalid();
  Result<std::string> host = profile::HealthHost(profile.HealthURL);
  if (!host) return host.error();
  return OkStatus();
}

Status checkManagedEgress(const Context& ctx, const profile::Profile& profile, int64_t port,
                          const ManagedEgressOptions& options) {
  if (Status policy = managedHealthPolicy(profile); !policy) return policy;
  if (port < 1 || port > 65535) return profile::ErrInvalid();
  std::optional<HttpURL> url = ParseHttpURL(profile.HealthURL);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Error(kManagedHealthURLInvalid);
  }
  HttpExchange exchange;
  // The policy check above has already refused a missing or empty password, so the proxy login has
  // one to send.
  exchange.url = *url;
  exchange.proxy = ProxyHop{static_cast<int>(port), std::string(kLoopbackProxyUser),
                            PasswordOf(profile), options.listener_owner};
  // A colon in the host marks an IPv6 literal, which needs brackets where a port follows:
  // 2001:db8::1 becomes [2001:db8::1].
  exchange.connect_host = url->host.find(':') != std::string::npos ? "[" + url->host + "]"
                                                                    : url->host;
  exchange.connect_port = url->EffectivePort();
  exchange.trusted_roots_pem = options.trusted_roots_pem;
  exchange.timeout = kManagedHealthBudget;
  return Judge(ctx, RunHttpExchange(ctx, exchange));
}

Status checkPinnedManagedEgressRoots(const Context& ctx, const profile::Profile& profile,
                                     int64_t port, const netaddr::Address& bootstrap,
                                     const ManagedEgressOptions& options) {
  // One code covers a bad port, address, policy or URL, so the policy's own error is not passed
  // on. An ended context still returns its own error.
  const Error unavailable(kManagedProbeTargetUnavailable);
  if (port < 1 || port > 65535 || !IsPublicIPv4(bootstrap.Unmap())) return unavailable;
  if (!managedHealthPolicy(profile)) return unavailable;
  if (Status live = ctx.Check(); !live) return live;
  std::optional<HttpURL> url = ParseHttpURL(profile.HealthURL);
  if (!url || url->scheme != "https" || url->has_user || url->has_fragment || url->host.empty()) {
    return unavailable;
  }
  // atoi gives 0 for text that does not start with a number, and the range test below refuses it.
  const int url_port = std::atoi(url->EffectivePort().c_str());
  if (url_port < 1 || url_port > 65535) return unavailable;
  HttpExchange exchange;
  exchange.url = *url;
  exchange.proxy = ProxyHop{static_cast<int>(port), std::string(kLoopbackProxyUser),
                            PasswordOf(profile), options.listener_owner};
  // The proxy is asked for the bootstrap address itself, so reaching the target needs no name
  // lookup, while tls_name keeps the URL's host for the TLS side.
  exchange.connect_host = bootstrap.Unmap().ToString();
  exchange.connect_port = std::to_string(url_port);
  exchange.tls_name = url->host;
  exchange.trusted_roots_pem = options.trusted_roots_pem;
  exchange.timeout = kManagedHealthBudget;
  return Judge(ctx, RunHttpExchange(ctx, exchange));
}

Status waitManagedStartupHealth(const Context& ctx,
                                const std::function<Status(const Context&)>& check,
                                const std::function<bool()>& running) {
  // Derived from ctx, so the wait ends with the budget or with the caller's context, whichever
  // comes first. The checks and pauses get this inner context and share its limit.
  ScopedContext budget = WithTimeout(ctx, kStartupHealthBudget);
  const Context& c = budget.ctx;
  // The failure of the last check that ran to its end: when the wait's time runs out, what it
  // returns keeps it, not only the time-out or a check cut short by it.
  std::optional<Error> last;
  auto ended = [&](const Error& end) { return last ? Error::Join(*last, end) : end; };
  for (;;) {
    if (Status live = c.Check(); !live) return ended(live.error());
    Status result = check(c);
    // A pass that arrives after the time has run out is no success: the context's error is
    // returned instead.
    if (result) return c.Check();
    // A check cut short by the end of the wait says less than the one before it.
    if (c.Done() && last) return ended(result.error());
    std::optional<ManagedHealthProgress> p = ManagedHealthFailureProgress(result.error());
    // Either the stream ended or the local socket reported WSAECONNABORTED, 10053. Another socket
    // code, such as 10054, does not count by itself.
    const bool closed_early =
        p && (p->EndOfStream ||
              (p->FailureKind == kFailureSocket && p->SocketCode == win::kWsaConnectionAborted));
    // The proxy must have answered 200 and the break must lie inside the TLS handshake. A 502 from
    // the proxy or a failure after the handshake is returned at once. The engine is asked last,
    // only when the rest holds; an empty function or a stopped engine means no retry.
    const bool retry = p && p->ProxyConnected && p->ProxyStatus == 200 && p->TLSStarted &&
                       !p->TLSComplete && closed_early && running && running();
    if (!retry) return result;
    last = result.error();
    // The end of the wait can cut the pause short. The failure just seen is then joined with the
    // context's error, so the caller learns both.
    if (!SleepFor(c, kStartupHealthRetry)) return Error::Join(result.error(), *c.Err());
  }
}

}  // namespace vantora::managedtun
