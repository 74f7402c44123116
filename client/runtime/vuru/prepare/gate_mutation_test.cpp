// Mutates the generator's real output (its goldens) with a fixed seed: the gate never crashes,
// never lets through a document that carries something the rules refuse, and what it accepts
// stays accepted once cleaned.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "client/runtime/vuru/prepare/endpoints.h"
#include "client/runtime/vuru/prepare/gate.h"
#include "client/runtime/vuru/prepare/gate_fit.h"
#include "client/runtime/vuru/prepare/lan.h"

namespace vantora::vuru {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr uint32_t kSeed = 20261214;
constexpr int kRoundsPerSeed = 100;

// Texts refused wherever they stand, URL-path members included (none begins with "/").
const std::vector<std::string> kPoisonTexts = {
    "geoip:private",
    "  GeoSite:category-ads",
    "ext:rules.dat:ads",
    "EXT-IP:list.dat:x",
    "file:///etc/passwd",
    "unix:/run/xray.sock",
    "C:x",
    "c:\\keys",
    "a\\b",
};
// Member names refused in any object of the examined sections.
const std::vector<std::string> kPoisonNames = {"certificateFile", "keyPath", "masterKeyLog",
                                               "MasterKeyLog",    "FILE",    "assetPath"};
const std::vector<std::string> kRefusedTopLevel = {"api",     "policy",  "stats",
                                                   "reverse", "fakedns", "transport"};
const std::vector<std::string> kExaminedSections = {"dns", "routing", "inbounds", "outbounds"};

std::vector<std::string> GoldenOutputs() {
  const char* source = std::getenv("VANTORA_SOURCE_DIR");
  if (source == nullptr) return {};
  std::vector<std::string> docs;
  for (const auto& dir :
       fs::directory_iterator(fs::path(source) / "client/runtime/engine/xraytun/testdata")) {
    std::ifstream in(dir.path() / "expected.json");
    std::stringstream text;
    text << in.rdbuf();
    if (!text.str().empty()) docs.push_back(text.str());
  }
  std::sort(docs.begin(), docs.end());
  return docs;
}

// The golden as the connect preparation would hand it on: fitted for the gate (members the gate
// does not take dropped, observatories aimed at the check endpoint), the TUN inbound alone with
// the preparation's settings (the session's adapter name, the default outbound interface), the
// LAN rule first.
std::string Prepared(const std::string& golden) {
  Result<std::string> fitted = fitVuruConfigForGate(golden, nullptr);
  EXPECT_TRUE(fitted.has_value()) << golden;
  ordered_json config = ordered_json::parse(fitted ? *fitted : golden);
  ordered_json tun = config["inbounds"][0];
  tun["settings"]["name"] = "VantoraVuru-ui";
  tun["settings"]["autoOutboundsInterface"] = "auto";
  config["inbounds"] = ordered_json::array({tun});
  Result<std::string> with_lan = configureVuruLAN(config.dump(), true);
  return with_lan ? *with_lan : config.dump();
}

// JSON pointers of every value below the examined sections.
void CollectPointers(const ordered_json& value, const std::string& at,
                     std::vector<std::string>& out) {
  out.push_back(at);
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      std::string key = item.key();
      std::string escaped;
      for (char c : key) escaped += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
      CollectPointers(item.value(), at + "/" + escaped, out);
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      CollectPointers(value[i], at + "/" + std::to_string(i), out);
    }
  }
}

class Mutator {
 public:
  explicit Mutator(uint32_t seed) : rng_(seed) {}

  size_t Below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& Pick(const std::vector<T>& items) {
    return items[Below(items.size())];
  }

  // A random edit that keeps the document JSON: a value replaced, removed or copied elsewhere.
  void Shuffle(ordered_json& config) {
    std::vector<std::string> pointers;
    CollectPointers(config, "", pointers);
    const std::string target = Pick(pointers);
    if (target.empty()) return;
    ordered_json::json_pointer at(target);
    static const std::vector<ordered_json> kValues = {nullptr,
                                                      true,
                                                      0,
                                                      -1,
                                                      65536,
                                                      2.5,
                                                      "",
                                                      "tun",
                                                      "direct",
                                                      "freedom",
                                                      "0.0.0.0/0",
                                                      "VantoraVuru-",
                                                      ordered_json::array(),
                                                      ordered_json::object(),
                                                      "/",
                                                      "24h"};
    switch (Below(3)) {
      case 0:
        config[at] = Pick(kValues);
        break;
      case 1: {
        ordered_json& parent = config[at.parent_pointer()];
        if (parent.is_object()) parent.erase(at.back());
        if (parent.is_array() && !parent.empty()) parent.erase(parent.size() - 1);
        break;
      }
      default:
        config[at] = config[ordered_json::json_pointer(Pick(pointers))];
        break;
    }
  }

  // A change that the rules refuse wherever it lands.
  void Poison(ordered_json& config) {
    switch (Below(3)) {
      case 0:
        config[Pick(kRefusedTopLevel)] = ordered_json::object();
        return;
      case 1:
      case 2: {
        std::vector<std::string> pointers;
        for (const std::string& section : kExaminedSections) {
          if (config.contains(section)) CollectPointers(config[section], "/" + section, pointers);
        }
        if (pointers.empty()) {
          config["policy"] = 1;
          return;
        }
        ordered_json& target = config[ordered_json::json_pointer(Pick(pointers))];
        if (target.is_object()) {
          target[Pick(kPoisonNames)] = "x";
        } else if (target.is_array()) {
          target.push_back(Pick(kPoisonTexts));
        } else {
          target = Pick(kPoisonTexts);
        }
        return;
      }
    }
  }

  // Raw byte damage: the document may stop being JSON at all.
  void Damage(std::string& text) {
    if (text.empty()) return;
    switch (Below(3)) {
      case 0:
        text[Below(text.size())] = static_cast<char>(Below(256));
        break;
      case 1:
        text.resize(Below(text.size()));
        break;
      default:
        text.insert(Below(text.size()),
                    Pick(std::vector<std::string>{"{", "]", ",", "\"", "\\u00"}));
        break;
    }
  }

 private:
  std::mt19937 rng_;
};

Result<std::vector<netaddr::Address>> AnyAddress(const Context&, std::string_view,
                                                 std::string_view) {
  return std::vector<netaddr::Address>{netaddr::Address::FromV4({203, 0, 113, 1})};
}

// Runs every reader of the folder; what one accepts must hold up under the others.
void CheckConsistent(const std::string& doc) {
  Result<ordered_json> object = vuruConfigObject(doc);
  Result<vuruTunSettings> tun = parseVuruTun(doc);
  Result<std::string> normalized = normalizeVuruConfig(doc, "/srv/work");
  EXPECT_EQ(normalized.has_value(), tun.has_value());
  if (tun) {
    ASSERT_TRUE(object.has_value());
    Result<vuruTunSettings> again = parseVuruTun(*normalized);
    ASSERT_TRUE(again.has_value()) << *normalized;
    EXPECT_EQ(*again, *tun);
    Result<std::string> refreshed = vuruConfigWithGateway(doc, tun->Gateway);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(parseVuruTun(*refreshed).has_value(), true);
  }
  if (object) {
    EXPECT_TRUE(vuruConfigObject(object->dump()).has_value());
    for (const char* gone : {"meta", "remarks", "serverDescription", "excludeRoutes"}) {
      EXPECT_FALSE(object->contains(gone));
    }
  }
  IgnoreError(vuruLANPolicy(doc));           // must not crash; outcome varies
  IgnoreError(configureVuruLAN(doc, true));  // must not crash; outcome varies
  IgnoreError(vuruServerPermissions(doc));   // must not crash; outcome varies
  IgnoreError(pinVuruServerAddresses(Context::Background(), doc, AnyAddress));  // as above
  vuruHasDirectRouting(doc);
}

// What the generator makes of its golden inputs passes the gate and the TUN rules once the
// preparation has had its turn.
TEST(GateMutationTest, EveryGoldenPassesTheGateOncePrepared) {
  const std::vector<std::string> goldens = GoldenOutputs();
  ASSERT_FALSE(goldens.empty()) << "VANTORA_SOURCE_DIR must point at the source tree";
  for (const std::string& golden : goldens) {
    Result<vuruTunSettings> tun = parseVuruTun(Prepared(golden));
    EXPECT_TRUE(tun.has_value()) << golden;
  }
}

TEST(GateMutationTest, GoldenOutputsStayConsistentAndPoisonIsAlwaysRefused) {
  const std::vector<std::string> goldens = GoldenOutputs();
  ASSERT_FALSE(goldens.empty()) << "VANTORA_SOURCE_DIR must point at the source tree";
  Mutator mutator(kSeed);
  bool some_seed_passes = false;
  for (const std::string& golden : goldens) {
    const std::string seed = Prepared(golden);
    some_seed_passes = some_seed_passes || parseVuruTun(seed).has_value();
    for (int round = 0; round < kRoundsPerSeed; ++round) {
      ordered_json config = ordered_json::parse(seed);
      const size_t shuffles = mutator.Below(4);
      for (size_t i = 0; i < shuffles; ++i) mutator.Shuffle(config);
      CheckConsistent(config.dump());

      ordered_json poisoned = config;
      mutator.Poison(poisoned);
      const std::string refused = poisoned.dump();
      ASSERT_FALSE(vuruConfigObject(refused).has_value()) << refused;
      ASSERT_FALSE(parseVuruTun(refused).has_value()) << refused;
      ASSERT_FALSE(normalizeVuruConfig(refused, "/srv/work").has_value()) << refused;

      std::string damaged = config.dump();
      mutator.Damage(damaged);
      CheckConsistent(damaged);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Without one seed that passes, the mutations would never reach the TUN rules.
  EXPECT_TRUE(some_seed_passes);
}

}  // namespace
}  // namespace vantora::vuru
