// Golden configurations: testdata/<case>/profile.json compiles to exactly the expected.json the
// case names (pretty-printed, members in the order the compiler writes them). The three sing-box
// pin forms share one expected file. VANTORA_UPDATE_GOLDEN=1 rewrites the expected files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/runtime/profile/compile/managed.h"
#include "client/runtime/profile/compile/native.h"
#include "client/runtime/profile/parse.h"

namespace vantora::profile {
namespace {

namespace fsys = std::filesystem;
using nlohmann::ordered_json;

// Without VANTORA_SOURCE_DIR the path is relative to the working directory, which must then be the
// source root.
fsys::path TestData() {
  const char* source = std::getenv("VANTORA_SOURCE_DIR");
  return fsys::path(source != nullptr ? source : ".") / "client/runtime/profile/compile/testdata";
}

// A file that cannot be opened reads as empty text, which then shows up as a profile that does not
// parse or as a golden mismatch. Binary mode keeps line endings as they are.
std::string ReadFile(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

netaddr::Prefix TunPrefix() {
  return *netaddr::Prefix::Parse("198.18.97.1/30", {.allow_host_bits = true});
}
netaddr::Address Endpoint() { return *netaddr::Address::Parse("198.51.100.7"); }

using Compiler = std::function<Result<engine::Config>(const Profile&)>;

Compiler Runtime(int64_t port) {
  // The port is captured by value because the lambda outlives this call.
  return [port](const Profile& p) { return CompileRuntime(p, port); };
}

struct GoldenCase {
  std::string name;
  std::string profile;   // case folder holding profile.json; empty for profile-less compilers
  std::string expected;  // case folder holding expected.json
  std::string engine;
  Compiler compile;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

std::vector<GoldenCase> Cases() {
  return {
      {"xray_hysteria2", "xray_hysteria2", "xray_hysteria2", "xray", Runtime(20000)},
      {"xray_vless_reality", "xray_vless_reality", "xray_vless_reality", "xray", Runtime(0)},
      {"mihomo_hysteria2", "mihomo_hysteria2", "mihomo_hysteria2", "mihomo", Runtime(20001)},
      {"mihomo_vless_reality", "mihomo_vless_reality", "mihomo_vless_reality", "mihomo",
       Runtime(0)},
      {"sing_box_pin_hex", "sing_box_pin_hex", "sing_box", "sing-box", Runtime(20002)},
      {"sing_box_pin_padded", "sing_box_pin_padded", "sing_box", "sing-box", Runtime(20002)},
      {"sing_box_pin_unpadded", "sing_box_pin_unpadded", "sing_box", "sing-box", Runtime(20002)},
      {"nimbar", "nimbar", "nimbar", "nimbar", Runtime(1080)},
      {"managed_sing_box_tun", "managed_sing_box_tun", "managed_sing_box_tun", "sing-box",
       [](const Profile& p) {
         return CompileManagedSingBoxTun(p, 20003, "VNL0123456789", TunPrefix(), Endpoint());
       }},
      {"managed_mihomo_tun", "managed_mihomo_tun", "managed_mihomo_tun", "mihomo",
       [](const Profile& p) {
         return CompileManagedMihomoTun(p, 20004, "VNLabcdef0123", TunPrefix(), Endpoint());
       }},
      {"managed_nimbar_upstream", "managed_nimbar_upstream", "managed_nimbar_upstream", "nimbar",
       [](const Profile& p) { return CompileManagedNimbarUpstream(p, 20005, Endpoint()); }},
      {"nimbar_managed_bridge", "", "nimbar_managed_bridge", "sing-box",
       [](const Profile&) {
         // This compiler takes no profile, so its case leaves the folder empty and the lambda
         // ignores the default Profile passed to it.
         return CompileNimbarManagedBridge(20005, 20006, "health-password-16", "VNL00000000ff",
                                           TunPrefix());
       }},
  };
}

class Golden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(Golden, CompilesToExpected) {
  const GoldenCase& c = GetParam();
  Profile profile;
  if (!c.profile.empty()) {
    Result<Profile> parsed = Parse(ReadFile(TestData() / c.profile / "profile.json"));
    ASSERT_TRUE(parsed.has_value()) << "profile.json of " << c.profile << " does not parse";
    profile = std::move(*parsed);
  }
  Result<engine::Config> config = c.compile(profile);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  EXPECT_EQ(config->Engine, c.engine);
  // ordered_json keeps the members in the order of the payload; plain json would sort them and
  // hide a change of order.
  const ordered_json payload = ordered_json::parse(config->Payload);
  // Writing the parsed payload out again gives the same bytes only if it had no extra whitespace.
  EXPECT_EQ(payload.dump(), config->Payload) << "payload is not compact JSON";
  const std::string pretty = payload.dump(2) + "\n";
  const fsys::path expected = TestData() / c.expected / "expected.json";
  // Only a value beginning with 1 rewrites. The comparison below then reads back what was just
  // written, so an updating run proves nothing about the goldens. The three sing-box pin cases
  // write the same file in turn, and a normal run afterwards shows whether they agree.
  if (const char* update = std::getenv("VANTORA_UPDATE_GOLDEN"); update && *update == '1') {
    fsys::create_directories(expected.parent_path());
    // The temporary stream is destroyed at the end of this statement, which flushes the file
    // before it is read below.
    std::ofstream(expected, std::ios::binary) << pretty;
  }
  EXPECT_EQ(pretty, ReadFile(expected)) << "golden " << expected;
}

// The suffix comes from the case's name, which must be unique and hold only letters, digits and
// underscores; an engine name such as "sing-box" would not do.
INSTANTIATE_TEST_SUITE_P(Profiles, Golden, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vantora::profile
