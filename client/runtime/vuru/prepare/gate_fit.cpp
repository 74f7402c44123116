#include "client/runtime/vuru/prepare/gate_fit.h"

#include <nlohmann/json.hpp>

#include "client/runtime/internal/strings/quote.h"
#include "client/runtime/vuru/prepare/config_json.h"
#include "client/runtime/vuru/prepare/errors.h"
#include "client/runtime/vuru/prepare/gate.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;

// How many dropped members the debug line names, and how much of each name.
constexpr size_t kNamedMembers = 8;
constexpr size_t kNameBytes = 64;

bool IsProbeURL(const ordered_json& object, std::string_view member) {
  auto url = object.find(member);
  return url != object.end() && (*url == kVuruPrimaryProbeURL || *url == kVuruSecondaryProbeURL);
}

class Fitter {
 public:
  explicit Fitter(const VuruDebugSink& debug) : debug_(debug) {}

  // Drops the top-level members the gate does not take, keeping those it refuses for safety,
  // and an observatory that is null (no observatory at all). One line names them (the first
  // few, each cut short: they come from the subscription).
  void DropForeignMembers(ordered_json& config) {
    size_t dropped = 0;
    std::string names;
    for (auto it = config.begin(); it != config.end();) {
      const std::string& name = it.key();
      const bool null_observatory =
          (name == "observatory" || name == "burstObservatory") && it.value().is_null();
      if ((vuruGateMember(name) || IsOneOf(name, kVuruUnsafeMembers)) && !null_observatory) {
        ++it;
        continue;
      }
      if (++dropped <= kNamedMembers) {
        if (!names.empty()) names += ',';
        names += strings::Quote(std::string_view(name).substr(0, kNameBytes));
      }
      it = config.erase(it);
    }
    if (dropped > 0) {
      Note("vuru_config_members_dropped count=" + std::to_string(dropped) + " members=" + names);
    }
  }

  // Points an observatory's probe at the primary connectivity-check endpoint when it names no
  // endpoint the gate allows: the engine probes only those two hosts.
  void AimObservatories(ordered_json& config) {
    if (auto observatory = config.find("observatory"); observatory != config.end() &&
                                                       observatory->is_object() &&
                                                       !IsProbeURL(*observatory, "probeURL")) {
      (*observatory)["probeURL"] = kVuruPrimaryProbeURL;
      Note("vuru_config_probe_url_set member=observatory");
    }
    if (auto burst = config.find("burstObservatory"); burst != config.end() && burst->is_object()) {
      ordered_json& ping = (*burst)["pingConfig"];
      if (!ping.is_object()) ping = ordered_json::object();
      if (!IsProbeURL(ping, "destination")) {
        ping["destination"] = kVuruPrimaryProbeURL;
        Note("vuru_config_probe_url_set member=burstObservatory");
      }
    }
  }

 private:
  void Note(const std::string& line) {
    if (debug_) debug_(line);
  }

  const VuruDebugSink& debug_;
};

}  // namespace

Result<std::string> fitVuruConfigForGate(std::string_view configuration,
                                         const VuruDebugSink& debug) {
  Result<ordered_json> config = ReadConfigObject(configuration, kUnsafeConfig);
  if (!config) return config.error();
  Fitter fitter(debug);
  fitter.DropForeignMembers(*config);
  fitter.AimObservatories(*config);
  return DumpConfig(*config);
}

}  // namespace vantora::vuru
