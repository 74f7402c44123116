/*
 * Runs the subscription store against real files in a temporary folder, checking what a save puts
 * on disk, what a load makes of it and which error each refusal carries. The first test goes
 * through a whole cycle: load with nothing stored, save, load, then save again over the first
 * record. The others write files by hand or pass unusable arguments. Sample() builds a fresh
 * record on each call, so a test can alter its copy and still compare with the original values.
 */
#include "client/runtime/profile/subscription/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/profile/subscription/errors.h"
#include "client/runtime/profile/subscription/manager.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::profile::subscription {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kStoreLink =
    "https://sub.example.com/sub/abcdefghijklmnopqrstuvwxyz012345";

// UserInfo is filled by position: 1 byte up, 2 down, 3 in total, then the expiry and the unlimited
// flag.
Subscription Sample() {
  Subscription s;
  s.URL = std::string(kStoreLink);
  s.Title = "Моя подписка";
  s.UpdateInterval = std::chrono::hours(6);
  s.UserInfo = {1, 2, 3, Instant::FromUnix(1'760'000'000), false};
  s.RawConfig = R"({"outbounds":[{"tag":"proxy","protocol":"vless"}]})";
  s.OutboundTags = {"proxy"};
  s.Outbounds = {{"proxy", "vless"}};
  s.FetchedAt = Instant::FromUnix(1'750'000'000);
  s.Headers = {{"Profile-Title", "x"}};
  return s;
}

class StoreTest : public ::testing::Test {
 protected:
  platform::testing::ScopedMachineRoot root_;
  fs::TestTempDir tmp_;
};

TEST_F(StoreTest, SavedFileIsProtectedAndReadsBack) {
  Result<Store> store = NewStore(tmp_ / "nested/store");
  ASSERT_TRUE(store) << store.error().Text();
  EXPECT_TRUE(stdfs::is_directory(tmp_ / "nested/store"));

  Result<Subscription> missing = store->Load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "subscription_not_stored");
  EXPECT_FALSE(SubscriptionError::From(missing.error()));

  ASSERT_TRUE(store->Save(Sample()));
  const std::string file = fs::TestTempDir::Read(tmp_ / "nested/store/active_subscription.dpapi");
  EXPECT_EQ(file.substr(0, 16), std::string("VANTORA-DPAPI-1\n"));
  // A plain JSON record would hold both the link's token and its host, so neither may be found in
  // the file.
  EXPECT_EQ(file.find("abcdefghijklmnop"), std::string::npos);
  EXPECT_EQ(file.find("sub.example.com"), std::string::npos);

  Result<Subscription> loaded = store->Load();
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->URL, kStoreLink);
  EXPECT_EQ(loaded->Title, "Моя подписка");
  EXPECT_EQ(loaded->UserInfo, Sample().UserInfo);
  EXPECT_EQ(loaded->RawConfig, Sample().RawConfig);
  EXPECT_EQ(loaded->ServerOutboundTags(), std::vector<std::string>{"proxy"});

  // A second save replaces the file and leaves no temporary file behind.
  Subscription next = Sample();
  next.Title = "second";
  ASSERT_TRUE(store->Save(next));
  EXPECT_EQ(store->Load()->Title, "second");
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(tmp_ / "nested/store")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(StoreTest, PlainRecordsAreAcceptedAndDamagedFilesRefused) {
  Result<Store> store = NewStore(tmp_.path());
  ASSERT_TRUE(store);
  // Only two members are given: the decoder requires none, and the rest keep their defaults.
  fs::TestTempDir::Write(store->path(), R"({"url":"https://x/sub/hand","title":"Hand"})");
  Result<Subscription> plain = store->Load();
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->Title, "Hand");

  // The header marks what follows as a protected blob, so the failure comes from decryption and
  // there is no fallback to plain JSON.
  fs::TestTempDir::Write(store->path(), std::string("VANTORA-DPAPI-1\n") + "garbage-blob");
  Result<Subscription> damaged = store->Load();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Text(), "dpapi_decryption_failed");
}

TEST_F(StoreTest, RefusalsAndPaths) {
  Result<Store> none = NewStore("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "subscription_store_dir_required");

  Result<Store> store = NewStore(tmp_.path());
  ASSERT_TRUE(store);
  // Everything but the URL stays filled in, so the missing URL is the only difference from a
  // record that saves.
  Subscription no_url = Sample();
  no_url.URL.clear();
  Status refused = store->Save(no_url);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrInvalidResponse));

  // The working folder belongs to the whole process, so it is put back before the first assertion,
  // which would leave the test early on failure. The checks after that also show that the store's
  // folder was fixed when it was created.
  const stdfs::path before = stdfs::current_path();
  stdfs::current_path(tmp_.path());
  Result<Store> relative = NewStore("rel/dir");
  stdfs::current_path(before);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->dir(), tmp_ / "rel/dir");
  EXPECT_TRUE(stdfs::is_directory(tmp_ / "rel/dir"));

  Manager manager(std::nullopt, NewClient());
  Result<Subscription> active = manager.GetActive();
  ASSERT_FALSE(active);
  EXPECT_EQ(active.error().Text(), "subscription_store_not_configured");
}

}  // namespace
}  // namespace vantora::profile::subscription
