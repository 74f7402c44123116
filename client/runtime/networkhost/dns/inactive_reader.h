// What an inactive-DNS reader answers: whether the interface a recorded configuration names is
// proven gone from the machine and, when it is, the DNS setting that interface left behind for
// the family. The type sits apart so the journal can take a reader without the retirement.
#pragma once

#include <functional>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/errors/error.h"
#include "client/runtime/networkhost/dns/configuration.h"

namespace vantora::networkhost::dns {

// When the interface exists every field is false or empty.
struct InactiveDNSSnapshot {
  bool InterfaceAbsent = false;       // proven absent from the machine
  bool ConfigurationPresent = false;  // the vanished interface still has a key for the family
  DNSConfiguration Configuration{};   // read from that key, with the selector's identity

  bool operator==(const InactiveDNSSnapshot&) const = default;
};

// (ctx, selector) → snapshot; the selector is a recorded "before" configuration and names the
// interface and family to look at.
using InactiveDNSReader =
    std::function<Result<InactiveDNSSnapshot>(const Context& ctx, const DNSConfiguration&)>;

}  // namespace vantora::networkhost::dns
