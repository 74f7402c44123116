// Test support: one valid protected TUN configuration document (a sing-box profile over
// hysteria2), for the tests that seal, bind or place a configuration rather than parse its keys.
#pragma once

namespace vantora::testing {

inline constexpr char kValidProtectedTunConfiguration[] =
    R"({"schema":1,"scope":"protected_tun_configuration","mode":"prepared_only",)"
    R"("engine":"sing-box","transport":"hysteria2","endpointIPv4":"8.8.4.4","endpointPort":443,)"
    R"("healthUrl":"https://health.example.net/generate_204","healthBootstrapIPv4":"1.1.1.1",)"
    R"("dnsUrl":"https://dns.example.net/dns-query","dnsBootstrapIPv4":"1.1.1.1",)"
    R"("dnsProbeName":"probe.example.org","dnsProbeAnswersIPv4":["93.184.216.34"]})";

}  // namespace vantora::testing
