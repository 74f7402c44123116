// libFuzzer target over the engine configuration gate and the readers beside it: no input
// crashes them, and what the gate accepts stays accepted once cleaned and normalised.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/vuru/prepare/endpoints.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "client/runtime/vuru/prepare/lan.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantora::vuru;
  const std::string doc(reinterpret_cast<const char*>(data), size);
  vantora::Result<nlohmann::ordered_json> object = vuruConfigObject(doc);
  if (object) Require(vuruConfigObject(object->dump()).has_value());
  vantora::Result<vuruTunSettings> tun = parseVuruTun(doc);
  vantora::Result<std::string> normalized = normalizeVuruConfig(doc, "/srv/work");
  Require(tun.has_value() == normalized.has_value());
  if (tun) {
    Require(object.has_value());
    vantora::Result<vuruTunSettings> again = parseVuruTun(*normalized);
    Require(again.has_value() && *again == *tun);
    Require(vuruConfigWithGateway(doc, tun->Gateway).has_value());
  }
  vantora::IgnoreError(vuruLANPolicy(doc));           // outcome varies; must not crash
  vantora::IgnoreError(configureVuruLAN(doc, true));  // outcome varies; must not crash
  vantora::IgnoreError(vuruServerPermissions(doc));   // outcome varies; must not crash
  vuruHasDirectRouting(doc);
  return 0;
}
