// The route self-test: adds one owned host route, 198.18.255.254/32, on the loopback interface,
// proves it is there, deletes it and proves it gone, with no adapter, engine or journal. A route
// to that destination that is already in the table refuses the test before anything is added,
// so a route someone else owns is never taken for the test's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/runtime/internal/context/context.h"
#include "client/runtime/internal/json/writer.h"
#include "client/runtime/networkhost/inventory/route_reader.h"
#include "client/runtime/networkhost/routesteps/mutator.h"

namespace vantora::managedtun::lab {

inline constexpr std::string_view kRouteLabScope = "isolated_route";
// The host route every route lab owns for its run, and the one address it covers.
inline constexpr std::string_view kLabDestination = "198.18.255.254/32";
inline constexpr std::string_view kLabDestinationAddress = "198.18.255.254";
inline constexpr std::string_view kLoopbackDestination = "127.0.0.0/8";
inline constexpr std::string_view kLabDestinationOccupied = "lab_destination_occupied";
// The removal steps run on a context of their own, so a caller's context that ends during the
// test does not leave the route in place for lack of time.
inline constexpr auto kRouteLabRemovalBudget = std::chrono::seconds(10);

struct RouteLabReport {
  int Schema = 1;
  std::string Scope{kRouteLabScope};
  bool Success = false;
  int64_t Interface = 0;
  std::string Destination{kLabDestination};
  bool Added = false;
  bool Removed = false;
  std::string Error{};
};

// {"schema","scope","success","interfaceIndex","destination","added","removed","error"};
// "interfaceIndex" left out when 0, "destination" and "error" when empty.
json::Writer RouteLabReportJSON(const RouteLabReport& report);

// "198.18.255.254:<port>": where a lab sends what its route carries.
std::string labDestinationAt(uint16_t port);
// The engine rule that sends the lab destination to the proxy named `proxy`.
std::string labDestinationRule(std::string_view proxy);

// Whether `table` already holds a route to the lab destination: one someone else owns, which a
// lab must neither take for its own nor remove.
bool labDestinationRouted(const std::vector<networkhost::inventory::ExistingRoute>& table);

// What the test acts through: whether the process may change routes, and the route table.
struct RouteSelfTestParts {
  bool elevated = false;
  std::shared_ptr<networkhost::routes::RouteMutator> mutator;
};

// The test with the given parts. Success only when the route was added, removed and confirmed
// gone, with no error.
RouteLabReport runRouteSelfTestWith(const Context& ctx, const RouteSelfTestParts& parts);
// The test for this process on the system's route table.
RouteLabReport runRouteSelfTest(const Context& ctx);
RouteLabReport RunRouteSelfTest(const Context& ctx);

}  // namespace vantora::managedtun::lab
