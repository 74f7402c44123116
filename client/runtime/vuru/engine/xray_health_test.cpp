// Health of the engine up to the probe round: adapter discovery in the emulated tables, the
// owner marker, the permit refresh; the probe round itself is a double.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "client/runtime/vuru/adapter/identity.h"
#include "client/runtime/vuru/engine/xray.h"
#include "client/runtime/vuru/engine/xray_test_support.h"
#include "client/runtime/vuru/session/failure_codes.h"

namespace vantora::vuru {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::FileText;

constexpr uint32_t kTunIndex = 40;

// A row that must never be taken for the engine's adapter; with it, the table is not empty even
// when the tunnel is missing.
json EthernetSeed() {
  return {{"index", 7}, {"alias", "Ethernet"}, {"type", 6}, {"operStatus", 1}};
}

// By default the GUID is derived from the alias, which is what makes the row pass as the engine's
// own; a test passes another GUID to break that link. The row names no LUID.
json EngineAdapter(uint32_t index, std::string guid = vuruAdapterGuid("VantoraVuru-ui")) {
  return {{"index", index},
          {"name", "vtun" + std::to_string(index)},
          {"alias", "VantoraVuru-ui"},
          {"guid", std::move(guid)},
          {"type", 53},
          {"operStatus", 1}};
}

// Each call sets the whole interface table, so leaving out the engine's row makes its adapter
// disappear. A failed assertion here leaves only this helper, not the calling test.
void SeedInterfaces(const json& rows) {
  ASSERT_TRUE(platform::SeedNet(Context::Background(), {{"interfaces", rows}}));
}

class XrayHealthTest : public ::testing::Test {
 public:
  void SetUp() override {
    testing::InstallXrayDouble(engines_);
    SeedInterfaces(json::array({EthernetSeed()}));
  }

  // Builds an engine that is ready for Health without starting a core. The work folder has to
  // exist before saveOwner, because the marker lies inside it. The fixture keeps the protection
  // double so that tests can count the permits; `strict` selects whether any are required.
  std::shared_ptr<VuruXray> NewEngine(bool strict) {
    protection_ = std::make_shared<testing::ProtectionDouble>(strict);
    std::shared_ptr<VuruXray> engine =
        testing::NewTestEngine(engines_, work_, marker_, protection_);
    if (!engine) return nullptr;
    stdfs::create_directories(work_);
    IgnoreError(engine->saveOwner());  // as Start leaves it; checked where it matters
    // Keeps a copy of each request and always succeeds. The round trip is read at call time, so a
    // test can change it between rounds.
    engine->SetProbeRound([this](const Context&, const VuruProbeRequest& request) {
      requests_.push_back(request);
      return VuruProbeOutcome{OkStatus(), round_trip_ms_};
    });
    return engine;
  }

  // Runs Health on the manual clock while that clock is being moved on, since a first round
  // without an adapter sleeps on it. `at` receives the elapsed time and can change the tables in
  // the middle of a round.
  Status Health(VuruXray& engine, std::function<void(std::chrono::milliseconds)> at = nullptr) {
    return testing::WithTicking<Status>(
        clock_, [&] { return engine.Health(Context::Background(clock_)); }, std::move(at));
  }

  // Tells a rewritten marker from an untouched one: the tests expect a rewrite to put a new file
  // in place, and so a new inode. Returns 0 when there is no marker to look at.
  uint64_t MarkerInode() const {
    struct stat st {};
    return ::stat(marker_.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // The order of these members matters: the paths are built from dir_, and marker_ from work_, so
  // each must be declared after what it uses.
  platform::machine_test::TempMachineRoot machine_;
  fs::TestTempDir dir_;
  stdfs::path engines_ = dir_ / "engines";
  stdfs::path work_ = dir_ / "work";
  stdfs::path marker_ = work_ / std::string(kVuruOwnerMarkerName);
  std::shared_ptr<testing::ProtectionDouble> protection_;
  std::vector<VuruProbeRequest> requests_;
  std::optional<int64_t> round_trip_ms_ = 42;
  ManualClock clock_;
};

TEST_F(XrayHealthTest, FirstRoundWaitsForTheAdapterLaterRoundsDoNot) {
  auto engine = NewEngine(true);
  ASSERT_TRUE(engine);
  bool seeded = false;
  Status first = Health(*engine, [&](std::chrono::milliseconds elapsed) {
    // One second falls inside the 2 s discovery window, so the round has to find the adapter by
    // polling. The flag keeps the table from being seeded again on later ticks.
    if (!seeded && elapsed >= std::chrono::seconds(1)) {
      seeded = true;
      SeedInterfaces(json::array({EthernetSeed(), EngineAdapter(kTunIndex)}));
    }
  });
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].interface_index, kTunIndex);
  EXPECT_TRUE(requests_[0].first_round);
  EXPECT_EQ(requests_[0].dns_servers, std::vector<std::string>{"1.1.1.1"});
  const json marker = json::parse(FileText(marker_));
  EXPECT_EQ(marker["index"], kTunIndex);
  // The seed gives no LUID, so a value in the marker shows that Health took it from the interface
  // row and wrote it out.
  EXPECT_NE(marker.value("luid", uint64_t{0}), 0u);
  EXPECT_EQ(engine->PingMs(), 42);

  // The adapter is gone: a later round reports it at once, without waiting on the clock.
  SeedInterfaces(json::array({EthernetSeed()}));
  // The clock stands still: a round that waited would never return on its own.
  std::future<Status> round =
      std::async(std::launch::async, [&] { return engine->Health(Context::Background(clock_)); });
  // This limit is real time, unlike the engine's clock. If the round does hang, the loop moves the
  // manual clock in 50 ms steps until discovery gives up, so that the test fails instead of
  // blocking in get().
  if (round.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "a later round waited for the adapter";
    while (round.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      clock_.Advance(std::chrono::milliseconds(50));
    }
  }
  Status later = round.get();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "vuru_tun_missing");
  std::optional<std::vector<ConnectionCheck>> checks = engine->ConnectionChecks();
  ASSERT_TRUE(checks);
  ASSERT_FALSE(checks->empty());
  EXPECT_EQ(checks->back().stage, "tun");
  EXPECT_EQ(checks->back().code, "vuru_tun_missing");
}

TEST_F(XrayHealthTest, AnAdapterWhoseGuidDoesNotFollowFromItsAliasIsNotTheEngines) {
  auto engine = NewEngine(true);
  ASSERT_TRUE(engine);
  // The alias matches and the GUID is well formed, but it is not the one derived from that alias.
  // Discovery therefore passes the row over until its window runs out.
  SeedInterfaces(json::array(
      {EthernetSeed(), EngineAdapter(kTunIndex, "6b29fc40-ca47-1067-b31d-00dd010662da")}));
  Status s = Health(*engine);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "vuru_tun_missing");
  EXPECT_EQ(VuruFailureCode(s.error()), "vuru_tun_missing");
  // The round ended at discovery, before the permit and probe steps.
  EXPECT_TRUE(requests_.empty());
  EXPECT_TRUE(protection_->Permits().empty());
}

TEST_F(XrayHealthTest, IndexChangeRewritesTheMarkerOnceAndUnchangedRoundsTouchNothing) {
  auto engine = NewEngine(true);
  ASSERT_TRUE(engine);
  SeedInterfaces(json::array({EthernetSeed(), EngineAdapter(kTunIndex)}));
  ASSERT_TRUE(Health(*engine));
  ASSERT_EQ(protection_->Permits().size(), 1u);
  const uint64_t luid = protection_->Permits()[0].luid;
  EXPECT_NE(luid, 0u);
  EXPECT_EQ(protection_->Permits()[0].binary, (engines_ / "xray").string());
  EXPECT_TRUE(protection_->Permits()[0].lan);

  // The adapter comes back under another index with the same LUID: one rewrite.
  ASSERT_TRUE(platform::ApplyNetPatch(
      json({{"reindex_interface", {{"index", kTunIndex}, {"to", kTunIndex + 5}}}}).dump()));
  // Taken just before the round, so that a difference afterwards can only come from this round's
  // rewrite.
  const uint64_t before = MarkerInode();
  ASSERT_TRUE(Health(*engine));
  EXPECT_EQ(json::parse(FileText(marker_))["index"], kTunIndex + 5);
  const uint64_t rewritten = MarkerInode();
  EXPECT_NE(rewritten, before);
  // Counted after the reindexed round, so the check below covers the unchanged round alone.
  const size_t permits = protection_->Permits().size();

  // Nothing changed: neither the marker nor the permits are touched again.
  ASSERT_TRUE(Health(*engine));
  EXPECT_EQ(MarkerInode(), rewritten);
  EXPECT_EQ(protection_->Permits().size(), permits);
  EXPECT_EQ(requests_.back().interface_index, kTunIndex + 5);
  EXPECT_FALSE(requests_.back().first_round);
}

// With protection not required, RefreshPermits returns before it builds a request, and the rounds
// still succeed.
TEST_F(XrayHealthTest, SoftModeInstallsNoPermits) {
  auto engine = NewEngine(false);
  ASSERT_TRUE(engine);
  SeedInterfaces(json::array({EthernetSeed(), EngineAdapter(kTunIndex)}));
  ASSERT_TRUE(Health(*engine));
  ASSERT_TRUE(Health(*engine));
  EXPECT_TRUE(protection_->Permits().empty());
}

TEST_F(XrayHealthTest, PingIsReplacedOnlyTenSecondsAfterItWasMeasured) {
  auto engine = NewEngine(false);
  ASSERT_TRUE(engine);
  SeedInterfaces(json::array({EthernetSeed(), EngineAdapter(kTunIndex)}));
  ASSERT_TRUE(Health(*engine));
  EXPECT_EQ(engine->PingMs(), 42);
  round_trip_ms_ = 7;
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Health(*engine));
  EXPECT_EQ(engine->PingMs(), 42);
  // The round at 5 s kept the old value and its time of measurement, so these further 5 s bring
  // its age to the 10 s at which it is replaced.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Health(*engine));
  EXPECT_EQ(engine->PingMs(), 7);
}

}  // namespace
}  // namespace vantora::vuru
