/*
 * Pins down the journal form of a bound route from both directions. Dump turns a route into text,
 * and Decode runs text through the strict parser and then the route decoder, so a refusal may come
 * from either step. The tests compare one written document character by character, send routes out
 * and back, read keys in mixed case, and feed in documents that are each wrong in one way.
 */
#include "client/runtime/networkhost/routes/bound_route.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/runtime/internal/json/parse.h"
#include "client/runtime/networkhost/inventory/test_support.h"

namespace vantora::networkhost::routes {
namespace {

using inventory::testing::Addr;
using inventory::testing::kGuidA;
using inventory::testing::Pfx;

// A failed write is recorded without stopping the test, and the empty text returned then makes the
// caller's own comparison fail too.
std::string Dump(const BoundRoute& route) {
  auto doc = BoundRouteJSON(route).Dump();
  EXPECT_TRUE(doc.has_value());
  return doc.value_or("");
}

// A parse error is passed on as the same kind of result a decode error gives, so callers need just
// one check.
Result<BoundRoute> Decode(std::string_view doc, json::BindOptions options = {}) {
  auto object = json::ParseStrict(doc);
  if (!object) return object.error();
  return DecodeBoundRoute(*object, options);
}

TEST(BoundRouteTest, OnLinkEndpointRouteWritesAnEmptyGatewayAndNoInterface) {
  // The inner route leaves its interface name and index unset, so neither key may appear inside
  // "route", while the outer index 7 must.
  BoundRoute route = {.Route = {.Destination = Pfx("203.0.113.5/32"), .Owner = "endpoint_bypass"},
                      .InterfaceIndex = 7,
                      .InterfaceID = std::string(kGuidA)};
  // Comparing the whole text also fixes the key order, which a comparison of parsed objects would
  // miss.
  EXPECT_EQ(Dump(route),
            R"({"route":{"destination":"203.0.113.5/32","owner":"endpoint_bypass","gateway":""},)"
            R"("interfaceIndex":7,"interfaceId":"6b29fc40-ca47-1067-b31d-00dd010662da",)"
            R"("gateway":""})");
}

TEST(BoundRouteTest, RoundTrips) {
  // The second route uses index 4294967295, which is 2^32 - 1 and would not fit a signed 32-bit
  // field, and a gateway whose zone %7 must survive the trip. The third fills the inner interface
  // fields that a plan leaves empty.
  const BoundRoute routes[] = {
      {.Route = {.Destination = Pfx("0.0.0.0/1"), .Owner = "tunnel"}, .InterfaceIndex = 30},
      {.Route = {.Destination = Pfx("2001:db8::/32"), .Owner = "endpoint_bypass"},
       .InterfaceIndex = 4294967295LL,
       .InterfaceID = std::string(kGuidA),
       .Gateway = Addr("fe80::1%7")},
      // What a damaged plan would carry is still written and read back faithfully; the route
      // rules, not the codec, refuse it.
      {.Route = {.Destination = Pfx("10.1.2.3/8"),
                 .Owner = "other",
                 .InterfaceName = "eth0",
                 .InterfaceIndex = 3,
                 .Gateway = Addr("10.0.0.1")},
       .InterfaceIndex = 0},
  };
  for (const BoundRoute& route : routes) {
    const std::string doc = Dump(route);
    auto back = Decode(doc);
    ASSERT_TRUE(back.has_value()) << doc << ": " << back.error().Text();
    EXPECT_EQ(*back, route) << doc;
  }
}

TEST(BoundRouteTest, FoldedKeysForJournals) {
  // Keys differ from the written form only in case, and folding is what lets them match.
  // "interfaceId" is absent, which is allowed, but both gateways are present.
  auto route = Decode(R"({"Route":{"Destination":"0.0.0.0/1","OWNER":"tunnel","Gateway":""},)"
                      R"("InterfaceIndex":30,"GATEWAY":""})",
                      {.fold_keys = true});
  ASSERT_TRUE(route.has_value()) << route.error().Text();
  EXPECT_EQ(route->Route.Destination, Pfx("0.0.0.0/1"));
  EXPECT_EQ(route->InterfaceIndex, 30);
}

TEST(BoundRouteTest, RefusesWhatItCannotRepresent) {
  // In order: outer gateway missing, unknown member, /33 on an IPv4 prefix, empty destination,
  // octet 256 in the inner gateway, gateway as a number, route as an array, index as a string. The
  // rest of each document is well formed, so the named flaw is what gets it refused.
  const std::string_view docs[] = {
      R"({"route":{"destination":"0.0.0.0/1","owner":"tunnel","gateway":""},"interfaceIndex":30})",
      R"({"route":{"destination":"0.0.0.0/1","owner":"tunnel","gateway":""},"interfaceIndex":30,)"
      R"("gateway":"","extra":1})",
      R"({"route":{"destination":"0.0.0.0/33","owner":"tunnel","gateway":""},"interfaceIndex":30,)"
      R"("gateway":""})",
      R"({"route":{"destination":"","owner":"tunnel","gateway":""},"interfaceIndex":30,)"
      R"("gateway":""})",
      R"({"route":{"destination":"0.0.0.0/1","owner":"tunnel","gateway":"10.0.0.256"},)"
      R"("interfaceIndex":30,"gateway":""})",
      R"({"route":{"destination":"0.0.0.0/1","owner":"tunnel","gateway":""},"interfaceIndex":30,)"
      R"("gateway":7})",
      R"({"route":[],"interfaceIndex":30,"gateway":""})",
      R"({"route":{"destination":"0.0.0.0/1","owner":"tunnel","gateway":""},"interfaceIndex":"30",)"
      R"("gateway":""})",
  };
  for (std::string_view doc : docs) EXPECT_FALSE(Decode(doc).has_value()) << doc;
}

}  // namespace
}  // namespace vantora::networkhost::routes
