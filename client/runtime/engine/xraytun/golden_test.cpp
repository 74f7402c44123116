// Golden cases: testdata/<case>/input.json compiles (with options.json, when present, laid over
// DefaultXrayTunOptions as the VPN session does) to exactly expected.json, raising exactly the
// lines of warnings.txt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/runtime/engine/xraytun/config_json.h"
#include "client/runtime/engine/xraytun/generator.h"

namespace vantora::engine {
namespace {

using json = ConfigJson;
namespace fs = std::filesystem;

// The root is VANTORA_SOURCE_DIR when set, else the working directory, so without the variable the
// tests find their cases only when started from the source root.
fs::path CaseDir(const std::string& name) {
  const char* source = std::getenv("VANTORA_SOURCE_DIR");
  fs::path root = source != nullptr ? fs::path(source) : fs::path(".");
  return root / "client/runtime/engine/xraytun/testdata" / name;
}

// A file that can't be opened reads as empty text, not as an error; callers that need the file
// must check for that. Binary mode keeps line endings as stored, which the byte-for-byte
// comparison with the output relies on.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A final line feed adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The subscription's excludes stay apart from the options because CompileSubscriptionTun takes
// them as an argument of its own.
struct GoldenOptions {
  XrayTunOptions options = DefaultXrayTunOptions();
  std::vector<std::string> subscription_excludes;
};

// options.json: members named like the XrayTunOptions fields, plus subscriptionExcludeRoutes.
GoldenOptions ReadOptions(const fs::path& path) {
  GoldenOptions golden;
  // A case without options.json runs on the defaults alone.
  if (!fs::exists(path)) return golden;
  // The options are the test's own document, not a configuration the generator decodes.
  const nlohmann::json doc = nlohmann::json::parse(ReadFile(path));
  XrayTunOptions& o = golden.options;
  // Each table maps a member name to the address of its field inside `golden`, so the loop below
  // writes straight into the result.
  std::map<std::string, std::string*> texts = {
      {"AdapterName", &o.AdapterName},
      {"AdapterDesc", &o.AdapterDesc},
      {"AutoOutboundsInterface", &o.AutoOutboundsInterface},
      {"TransportProtocol", &o.TransportProtocol}};
  std::map<std::string, std::vector<std::string>*> lists = {
      {"Gateway", &o.Gateway},
      {"DNSServers", &o.DNSServers},
      {"AutoSystemRoutingTable", &o.AutoSystemRoutingTable},
      {"AutoSystemWfpBlockLeak", &o.AutoSystemWfpBlockLeak},
      {"ExcludeRoutes", &o.ExcludeRoutes},
      {"ServerAddresses", &o.ServerAddresses},
      {"ProcessBypass", &o.ProcessBypass},
      {"CustomBypassDomains", &o.CustomBypassDomains},
      {"subscriptionExcludeRoutes", &golden.subscription_excludes}};
  std::map<std::string, std::optional<bool>*> flags = {
      {"BlockIPv6", &o.BlockIPv6},
      {"LanBypass", &o.LanBypass},
      {"GameBypass", &o.GameBypass},
      {"KeepExistingInbounds", &o.KeepExistingInbounds}};
  // A member replaces the default whole: a list given here is not appended to the default list. A
  // value of the wrong JSON type makes get() throw.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (texts.contains(it.key())) {
      *texts[it.key()] = it.value().get<std::string>();
    } else if (lists.contains(it.key())) {
      *lists[it.key()] = it.value().get<std::vector<std::string>>();
    } else if (flags.contains(it.key())) {
      *flags[it.key()] = it.value().get<bool>();
    } else if (it.key() == "MTU") {
      o.MTU = it.value().get<uint32_t>();
    } else if (it.key() == "ServerProcessBypass") {
      o.ServerProcessBypass = *ProcessBypassPolicyFromJson(it.value());
    } else {
      // Fails the test but goes on reading, so a misspelled name can't pass as a default left in
      // place.
      ADD_FAILURE() << "unknown option " << it.key() << " in " << path;
    }
  }
  return golden;
}

class XrayTunGolden : public ::testing::TestWithParam<std::string> {};

TEST_P(XrayTunGolden, CompilesToTheExpectedConfiguration) {
  const fs::path dir = CaseDir(GetParam());
  const std::string input = ReadFile(dir / "input.json");
  const std::string expected = ReadFile(dir / "expected.json");
  // ReadFile gives empty text for a missing file, so this is where a mistyped case name shows.
  ASSERT_FALSE(input.empty()) << dir;
  ASSERT_FALSE(expected.empty()) << dir;
  GoldenOptions golden = ReadOptions(dir / "options.json");

  // The excludes are joined on a copy, after the options' own routes. `golden.options` must stay
  // without them, since the second half of the test passes them separately.
  XrayTunOptions run = golden.options;
  run.ExcludeRoutes.insert(run.ExcludeRoutes.end(), golden.subscription_excludes.begin(),
                           golden.subscription_excludes.end());
  XrayTunGeneration generation = GenerateXrayTunConfigWithWarnings(input, &run);
  ASSERT_TRUE(generation.status) << generation.status.error().Text();
  // On a mismatch the whole output is kept, for example as xraytun-vless_reality.actual.json,
  // provided VANTORA_BINARY_DIR is set. The temporary stream closes at the end of the statement,
  // so the file is complete before the comparison below reports.
  if (generation.text != expected) {
    if (const char* build = std::getenv("VANTORA_BINARY_DIR")) {
      std::ofstream(fs::path(build) / ("xraytun-" + GetParam() + ".actual.json"))
          << generation.text;
    }
  }
  EXPECT_EQ(generation.text, expected);
  // Order and number of warnings count too. A case without warnings.txt expects none.
  EXPECT_EQ(generation.warnings, Lines(ReadFile(dir / "warnings.txt")));

  // The session's entry point gives the same payload and leaves the caller's record alone.
  const XrayTunOptions before = golden.options;
  // The excludes go in unmerged here, yet the payload must equal the one compiled from the merged
  // copy.
  auto config = CompileSubscriptionTun(input, golden.subscription_excludes, &golden.options);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->Engine, "xray");
  EXPECT_EQ(config->Payload, expected);
  EXPECT_EQ(golden.options.Warnings, before.Warnings);
  EXPECT_EQ(golden.options.ExcludeRoutes, before.ExcludeRoutes);
}

// Each name is both a directory under testdata and the suffix of the test's name, so it must be
// unique and hold only letters, digits and underscores. A new directory runs only once it is
// listed here.
INSTANTIATE_TEST_SUITE_P(Cases, XrayTunGolden,
                         ::testing::Values("vless_reality", "hysteria2_fallback", "trojan_ipv6",
                                           "several_profiles", "wrapper_forced_xhttp"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vantora::engine
