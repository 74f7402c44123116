/*
 * Seeds a simulated machine with adapters, routes and a service, then checks which exceptions are
 * read back and what key they give. Two fixed digests pin the exact form of the key material, so a
 * change to its layout shows up as a failure here. Route eligibility and the service path rule are
 * also tested directly with tables of accepted and refused cases. The program folder is a
 * temporary one that the ProgramFiles variable points to.
 */
#include "client/runtime/vuru/coexistence/mesh_exceptions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/strings/ascii.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/iphelper/test_support.h"
#include "client/runtime/platform/machine/test_support.h"
#include "client/runtime/platform/scm/service_table.h"
#include "client/runtime/platform/wfp/wfp.h"
#include "testing/support/scoped_env.h"

namespace vantora::vuru {
namespace {

namespace fsys = std::filesystem;
using networkhost::inventory::InterfaceSnapshot;
using platform::net_test::InterfaceSpec;
using platform::net_test::NetSeed;

constexpr uint32_t kEthernetIndex = 7;
// This LUID and the mesh one are written into the key material, so changing either invalidates the
// digests below.
constexpr uint64_t kEthernetLuid = 5;
constexpr uint32_t kWifiIndex = 8;
constexpr uint32_t kMeshIndex = 30;
constexpr uint64_t kMeshLuid = 9;

// The digests of the key material for one Ethernet adapter of LUID 5 alone, and with the mesh
// VPN's whole address block routed on its adapter of LUID 9.
constexpr std::string_view kEthernetOnlyKey =
    "c28230950b5f769184442c5cb9799f88edbecddf9ce1e1ebbc96ce94ff8121ec";
constexpr std::string_view kEthernetAndMeshRouteKey =
    "a100b899161d4187fac016eefb676923bae1a3b08587ca4d985a07d753c29fc5";

// The word stands in the description while the seeded alias is just "Mesh", so matching depends on
// the description being searched.
std::string MeshDescription() { return "Virtual " + std::string(kVuruMeshAdapterWord) + " Tunnel"; }

// Type and status are left to the defaults of the spec; the tests rely on these making an Ethernet
// adapter that is up.
InterfaceSpec Ethernet() {
  return {.index = kEthernetIndex, .alias = "Ethernet", .luid = kEthernetLuid};
}
InterfaceSpec MeshAdapter(uint32_t type = platform::kIfTypePropVirtual) {
  return {.index = kMeshIndex,
          .alias = "Mesh",
          .description = MeshDescription(),
          .type = type,
          .luid = kMeshLuid};
}

class MeshExceptionsTest : public ::testing::Test {
 protected:
  VuruCoexistence Read() {
    Result<VuruCoexistence> found = vuruMeshNetworkExceptions(ctx_);
    // A failed read is recorded as a test failure, and the empty result returned below lets the
    // test go on without touching a missing value.
    EXPECT_TRUE(found) << found.error().Text();
    return found.value_or(VuruCoexistence{});
  }
  // The mesh service installed with `command_line`, its program present where `program` says.
  void InstallService(const std::string& command_line, const fsys::path& program) {
    // Writes a real file, because the service lookup accepts a program only if it exists as a
    // regular file.
    fsys::create_directories(program.parent_path());
    fs::TestTempDir::Write(program, "program");
    platform::ServiceConfig config;
    config.binary_path = command_line;
    ASSERT_TRUE(platform::InstallService(kVuruMeshServiceName, config));
  }
  fsys::path MeshProgram() const {
    return program_files_ / platform::ExecutableName(kVuruMeshServiceProgram);
  }

  platform::machine_test::TempMachineRoot root_;
  fs::TestTempDir temp_;
  // The order of these members matters: the folder is built from temp_ and the variable from the
  // folder. Destruction runs backwards, so ProgramFiles is restored before the temporary folder
  // goes away.
  fsys::path program_files_ = temp_.path() / "Program Files";
  vantora::testing::ScopedEnv program_files_env_{"ProgramFiles", program_files_.string()};
  Context ctx_ = Context::Background();
};

TEST_F(MeshExceptionsTest, KeyCoversThePhysicalAdaptersAndTheMeshRoutes) {
  // The Wi-Fi adapter is down and so must not count as physical; the key has to equal that of the
  // Ethernet adapter alone, with the material "lan-tailscale-v1|p:5|".
  ASSERT_TRUE(NetSeed()
                  .Interface(Ethernet())
                  .Interface({.index = kWifiIndex, .alias = "Wi-Fi", .type = 71,
                              .oper_status = platform::kIfOperDown})
                  .Apply(ctx_));
  VuruCoexistence found = Read();
  EXPECT_TRUE(found.routed.empty());
  EXPECT_TRUE(found.services.empty());
  EXPECT_EQ(found.key, kEthernetOnlyKey);

  ASSERT_TRUE(NetSeed()
                  .Interface(Ethernet())
                  .Interface(MeshAdapter())
                  .Route({.destination = "100.64.0.0/10", .index = kMeshIndex})
                  .Apply(ctx_));
  found = Read();
  ASSERT_EQ(found.routed.size(), 1u);
  EXPECT_EQ(found.routed[0].prefix.ToString(), "100.64.0.0/10");
  EXPECT_EQ(found.routed[0].interface_luid, kMeshLuid);
  EXPECT_EQ(found.key, kEthernetAndMeshRouteKey);
  // The same machine read again gives the same key.
  EXPECT_EQ(Read().key, kEthernetAndMeshRouteKey);
}

TEST_F(MeshExceptionsTest, RoutesAreTakenOncePerPrefixAndAdapterInPrefixOrder) {
  ASSERT_TRUE(NetSeed()
                  .Interface(Ethernet())
                  .Interface(MeshAdapter(platform::kIfTypeTunnel))
                  .Route({.destination = "100.100.100.100/32", .index = kMeshIndex})
                  .Route({.destination = "100.64.0.0/10", .index = kMeshIndex})
                  .Route({.destination = "100.64.0.0/10", .index = kMeshIndex, .next_hop = "100.100.100.1"})
                  .Route({.destination = "10.0.0.0/8", .index = kMeshIndex})
                  .Route({.destination = "100.64.0.0/9", .index = kMeshIndex})
                  .Route({.destination = "100.64.0.0/10", .index = kEthernetIndex})
                  .Apply(ctx_));
  const VuruCoexistence found = Read();
  ASSERT_EQ(found.routed.size(), 2u);
  EXPECT_EQ(found.routed[0].prefix.ToString(), "100.100.100.100/32");
  EXPECT_EQ(found.routed[1].prefix.ToString(), "100.64.0.0/10");
  for (const auto& routed : found.routed) EXPECT_EQ(routed.interface_luid, kMeshLuid);
}

TEST_F(MeshExceptionsTest, RouteEligibility) {
  // The base for the cases below. Each refused case departs from an accepted one in a single
  // respect, so a wrong result points to one rule.
  InterfaceSnapshot mesh{.Index = kMeshIndex,
                         .ID = "0b9c8d7e-0000-4000-8000-00000000beef",
                         .Alias = "Mesh",
                         .Description = MeshDescription(),
                         .Type = platform::kIfTypePropVirtual,
                         .OperStatus = platform::kIfOperUp};
  struct Case {
    const char* name;
    std::string destination;
    std::string route_id;
    InterfaceSnapshot iface;
  };
  // Changes a copy, so the base stays the same for the cases that follow.
  auto with = [&](auto change) {
    InterfaceSnapshot copy = mesh;
    change(copy);
    return copy;
  };
  const std::string upper_id = "0B9C8D7E-0000-4000-8000-00000000BEEF";
  const Case eligible[] = {
      {"whole block", "100.64.0.0/10", mesh.ID, mesh},
      {"one host, interface id in capitals", "100.100.100.100/32", upper_id, mesh},
      {"tunnel type, word in the alias in capitals", "100.64.0.0/10", mesh.ID,
       with([](InterfaceSnapshot& i) {
         // Taking the word out of the description leaves the alias as its only place, and the
         // capitals there check that letter case is ignored.
         i.Type = platform::kIfTypeTunnel;
         i.Description = "Tunnel";
         i.Alias = "MESH " + strings::AsciiUpper(kVuruMeshAdapterWord);
       })},
  };
  // The mapped IPv4 case has 96 + 10 = 106 bits and so covers the same block, yet it is refused
  // because its address is of the IPv6 kind.
  const Case refused[] = {
      {"outside the block", "10.0.0.0/8", mesh.ID, mesh},
      {"shorter than 10 bits", "100.64.0.0/9", mesh.ID, mesh},
      {"IPv6", "fd7a:115c:a1e0::/48", mesh.ID, mesh},
      {"IPv4 inside IPv6", "::ffff:100.64.0.0/106", mesh.ID, mesh},
      {"no interface id", "100.64.0.0/10", "", mesh},
      {"another interface id", "100.64.0.0/10", "0b9c8d7e-0000-4000-8000-00000000beee", mesh},
      {"Ethernet", "100.64.0.0/10", mesh.ID,
       with([](InterfaceSnapshot& i) { i.Type = platform::kIfTypeEthernet; })},
      {"down", "100.64.0.0/10", mesh.ID,
       with([](InterfaceSnapshot& i) { i.OperStatus = platform::kIfOperDown; })},
      {"not the mesh VPN's", "100.64.0.0/10", mesh.ID,
       with([](InterfaceSnapshot& i) { i.Description = "Carrier NAT"; })},
  };
  for (const Case& c : eligible) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(vuruMeshRouteEligible(*netaddr::Prefix::Parse(c.destination), c.route_id, c.iface));
  }
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(
        vuruMeshRouteEligible(*netaddr::Prefix::Parse(c.destination), c.route_id, c.iface));
  }
}

TEST_F(MeshExceptionsTest, ServiceProgramMustBeTheOneUnderProgramFiles) {
  // No file is created in this test: the rule compares paths only, and whether the program exists
  // is checked by the caller of this function.
  const std::string expected = MeshProgram().string();
  struct Case {
    std::string line;
    bool accepted;
  };
  // The accepted lines show that further arguments are ignored and that ".." is resolved before
  // comparing. The refused ones include the same program under another folder and a name that is
  // one character too long.
  const Case cases[] = {
      {"\"" + expected + "\" -port 41641 -state x", true},
      {"\"" +
           (program_files_ / "other" / ".." / platform::ExecutableName(kVuruMeshServiceProgram))
               .string() +
           "\"",
       true},
      // Unquoted, the blank in the folder's name ends the program path.
      {expected, false},
      {"\"" + (temp_.path() / "copy" / platform::ExecutableName(kVuruMeshServiceProgram))
                  .string() +
           "\"",
       false},
      {"\"" + expected + "x\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::optional<fsys::path> accepted = vuruMeshServiceBinaryPath(c.line, program_files_);
    EXPECT_EQ(accepted.has_value(), c.accepted);
  }
}

TEST_F(MeshExceptionsTest, ServiceTransportJoinsTheKeyOnlyWhenItsProgramIsInPlace) {
  ASSERT_TRUE(NetSeed().Interface(Ethernet()).Apply(ctx_));
  // A service whose program lies elsewhere gives no transport.
  const fsys::path copy = temp_.path() / "copy" / platform::ExecutableName(kVuruMeshServiceProgram);
  // The program really exists at the other place, so the refusal comes from its location and not
  // from a missing file.
  InstallService("\"" + copy.string() + "\"", copy);
  EXPECT_TRUE(Read().services.empty());
  EXPECT_EQ(Read().key, kEthernetOnlyKey);

  // Installed under the same service name, this command line takes the place of the earlier one.
  InstallService("\"" + MeshProgram().string() + "\" -port 41641", MeshProgram());
  const VuruCoexistence found = Read();
  ASSERT_EQ(found.services.size(), 1u);
  EXPECT_EQ(found.services[0].app_id, platform::WfpAppIdFromFileName(MeshProgram().string()).value());
  EXPECT_EQ(found.services[0].physical_luids, std::vector<uint64_t>{kEthernetLuid});
  // Only a difference is checked, because the identifier contains the path of the temporary folder
  // and so has no fixed digest.
  EXPECT_NE(found.key, kEthernetOnlyKey);

  // A folder in the program's place is no program.
  fsys::remove(MeshProgram());
  // The service is still installed with the accepted path; what fails now is the test for a
  // regular file.
  fsys::create_directory(MeshProgram());
  EXPECT_TRUE(Read().services.empty());
}

}  // namespace
}  // namespace vantora::vuru
