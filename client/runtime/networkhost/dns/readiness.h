// Whether a DNS server really answers, and answers right, before the apply set points the
// tunnel adapter at it and again after: the generic readiness (admit the servers, probe each
// with a known name, admit them again), the readiness of the owned loopback relay (only
// 127.0.0.1, only while the relay runs, only for its own scope), the probe itself, and the proof
// that the loopback HTTP ingress the relay's DNS-over-HTTPS goes through is listened on by the
// proxy engine's own process and nothing else.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/networkhost/dns/apply_set.h"
#include "client/runtime/networkhost/dns/owned_resolver.h"
#include "client/runtime/platform/base/process_id.h"

namespace vantora::networkhost::dns {

inline const Error ErrDNSResolverNotReady{std::string("dns_resolver_not_ready")};
inline const Error ErrDNSProxyOwnership{std::string("dns_proxy_ownership_unconfirmed")};

// A name and the complete set of IPv4 addresses it must resolve to (1 to 8).
struct DNSResolverProbe {
  std::string Name;
  std::vector<netaddr::Address> Answers;
};

// A label of a probe name: 1 to 63 ASCII letters, digits and "-", not starting or ending with
// "-".
bool validProbeLabel(std::string_view label);
// Expected probe answers: 1 to 8 IPv4 addresses, none 0.0.0.0 or multicast, none twice.
bool validProbeAnswers(const std::vector<netaddr::Address>& answers);

// The probe's whole lookup, and each connection to the server.
inline constexpr Duration kDNSProbeTimeout = std::chrono::seconds(5);
inline constexpr Duration kDNSProbeDialTimeout = std::chrono::seconds(3);

// Resolves the probe's name (one trailing "." dropped) with A queries sent to `server` port 53,
// over UDP and over TCP when the answer is truncated, within 5 s of `ctx`; ready only when at
// least one connection reached the server and the answer set equals the expected set (repeats
// harmless). A bad server address, name or answer list fails before any query. Every failure is
// ErrDNSResolverNotReady.
Status CheckDNSResolverReadiness(const Context& ctx, const netaddr::Address& server,
                                 const DNSResolverProbe& probe);

// The generic readiness: for a valid scope, family "ipv4" or "ipv6" exactly and 1 to 8 servers
// (else ErrRecoveryInvalid): `admission` with a copy of the list, the probe through each server
// in order, `admission` again with a fresh copy. The first failure is returned unchanged.
// ErrRecoveryInvalid without an admission, with an empty probe name or without 1 to 8 answers.
Result<DNSApplyReadiness> BuildDNSApplyReadiness(const DNSResolverProbe& probe,
                                                 DNSApplyReadiness admission);

// The readiness of the owned relay for `scope`: the generic readiness whose admission demands
// this scope exactly, family "ipv4" and the one server 127.0.0.1 on which the relay runs
// (ErrDNSResolverNotReady otherwise), runs the caller's admission, and asks the relay again.
Result<DNSApplyReadiness> BuildOwnedDNSRelayReadiness(const DNSRecoveryScope& scope,
                                                      std::shared_ptr<OwnedDNSResolver> relay,
                                                      const DNSResolverProbe& probe,
                                                      DNSApplyReadiness admission);

// The engine process serving the DNS ingress.
struct EngineProcessState {
  bool Running = false;
  platform::ProcessId PID = 0;
};
using EngineStateFunc = std::function<EngineProcessState()>;

// GetExtendedTcpTable for IPv4 listeners (platform::net::GetTcpListenerTable4 unless a test
// gives another): fills the buffer and returns 0, or returns 122 with the needed size.
using TcpListenerTableCall = std::function<uint32_t(std::span<uint8_t> buffer, uint32_t& size)>;

// Proves that exactly one socket listens on 127.0.0.1:`port`, held by the running engine, that
// nothing listens on 0.0.0.0:`port` (the engine's own included), and that the engine kept its
// process id across the table read. The context's error (nothing while alive) on success, else
// ErrDNSProxyOwnership.
Status checkDNSProxyOwner(const Context& ctx, const netaddr::Address& address, int port,
                          const EngineStateFunc& engine, const TcpListenerTableCall& table = {});

}  // namespace vantora::networkhost::dns
