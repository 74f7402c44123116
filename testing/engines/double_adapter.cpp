/*
 * Puts a test adapter in place through one of two backends and takes it away again. Start either
 * hands the settings to RealTun, or copies the current interface and address rows, appends the new
 * adapter's rows and seeds the result back. The chosen index is kept in the object, where zero
 * means nothing is up. Stop undoes whichever backend ran, and the destructor calls it too.
 */
#include "testing/engines/double_adapter.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/platform/iphelper/iphelper.h"
#include "client/runtime/platform/iphelper/iphelper_netns.h"
#include "client/runtime/platform/iphelper/net_seed.h"
#include "client/runtime/platform/iphelper/net_tables_emulated.h"
#include "client/runtime/platform/machine/owner.h"
#include "client/runtime/vuru/adapter/identity.h"

namespace vantora::testing {
namespace {

using nlohmann::json;

constexpr uint32_t kFirstIndex = 40;

// Adds the adapter to the emulated tables and returns its index (0 on failure).
uint32_t BringUp(const RealTunSettings& tun, const std::string& description,
                 const std::function<void(uint32_t index)>& before_up) {
  const Context ctx = Context::Background();
  Result<json> dump = platform::DumpNet(ctx);
  if (!dump) return 0;
  json interfaces = dump->value("interfaces", json::array());
  json addresses = dump->value("addresses", json::array());
  uint32_t index = kFirstIndex;
  // Picks one above the highest index in use, but never below kFirstIndex: rows 1 and 12 give 40,
  // rows 40 and 41 give 42. A row without an index counts as 0.
  for (const json& row : interfaces) index = std::max(index, row.value("index", 0u) + 1);
  interfaces.push_back({{"index", index},
                        {"name", "vtun" + std::to_string(index)},
                        {"alias", tun.name},
                        {"guid", vuru::vuruAdapterGuid(tun.name)},
                        {"description", description},
                        {"type", platform::kIfTypePropVirtual},
                        {"operStatus", 1},
                        // Held open by this process: killed, it leaves the adapter down.
                        {"owner", platform::OwnerJson(platform::SelfStamp())},
                        {"ipv4", {{"metric", 5}, {"connected", true}}}});
  for (const std::string& a : tun.addresses) {
    addresses.push_back({{"index", index}, {"address", a}});
  }
  // Runs before the seeding, so the callback may have been given an index that never appears if
  // SeedNet then fails.
  if (before_up) before_up(index);
  if (!platform::SeedNet(ctx, {{"interfaces", interfaces}, {"addresses", addresses}})) return 0;
  return index;
}

}  // namespace

void RemoveEmulatedAdapter(uint32_t index) {
  // In one update under the tables' locks: the routes of a gone adapter go with it, and a
  // route the host changes meanwhile is neither lost nor brought back.
  (void)platform::net_emulated::UpdateNet(
      Context::Background(),
      [&](platform::net_emulated::NetState& state, unsigned& changed) -> Status {
        std::erase_if(state.links, [&](const auto& entry) { return entry.link.index == index; });
        std::erase_if(state.records, [&](const auto& row) { return row.index == index; });
        std::erase_if(state.addresses, [&](const auto& entry) { return entry.index == index; });
        std::erase_if(state.routes,
                      [&](const auto& entry) { return entry.row.interface_index == index; });
        // Set without counting matches, so an index that has no rows still ends in OkStatus.
        changed = platform::net_emulated::kAllTables;
        return OkStatus();
      });
}

Result<std::unique_ptr<DoubleAdapter>> DoubleAdapter::Start(
    const RealTunSettings& settings, const std::string& description,
    const std::function<void(uint32_t index)>& before_up) {
  std::unique_ptr<DoubleAdapter> adapter(new DoubleAdapter());
  // An error from Selected counts as false and leads to the emulated tables.
  if (platform::netns::Selected().value_or(false)) {
    RealTunSettings real = settings;
    real.description = description;
    Result<std::unique_ptr<RealTun>> started = RealTun::Start(real);
    // The half-built adapter is destroyed here with no real_ and index 0, so its Stop does
    // nothing.
    if (!started) return started.error();
    adapter->real_ = std::move(*started);
    adapter->index_ = adapter->real_->index();
    adapter->link_ = settings.name;
    return adapter;
  }
  adapter->index_ = BringUp(settings, description, before_up);
  if (adapter->index_ == 0) return Error::WithText("double_adapter", "cannot seed the tables");
  return adapter;
}

DoubleAdapter::~DoubleAdapter() { Stop(); }

void DoubleAdapter::Stop() {
  // Tested before index_, which is set for both backends; a kernel adapter's index must not reach
  // RemoveEmulatedAdapter.
  if (real_) {
    real_->Stop();
    real_.reset();
  } else if (index_ != 0) {
    RemoveEmulatedAdapter(index_);
  }
  // Makes a repeated Stop, such as the destructor's after an explicit call, do nothing.
  index_ = 0;
}

}  // namespace vantora::testing
