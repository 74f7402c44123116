// Imports through the manager against a real loopback gateway, with the pause before the
// confirming fetch on a manual clock.
#include "client/runtime/profile/subscription/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/profile/subscription/errors.h"
#include "testing/httpserver/http_server.h"
#include "testing/identity/identity_test_support.h"

namespace vantora::profile::subscription {
namespace {

using namespace std::chrono_literals;
using vantora::testing::HttpServer;
using vantora::testing::RecordedRequest;
using vantora::testing::Reply;

const std::string kPath = "/sub/abcdefghijklmnopqrstuvwxyz012345";
const std::string kManagerProfile =
    R"({"remarks":"NL","outbounds":[{"tag":"proxy","protocol":"vless"},)"
    R"({"tag":"direct","protocol":"freedom"}]})";

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = HttpServer::Start();
    ASSERT_TRUE(server) << server.error().Text();
    server_ = std::move(*server);
    Result<Store> store = NewStore(tmp_.path());
    ASSERT_TRUE(store);
    store_.emplace(*store);
    // The fetch's own deadline would be a second timer on the manual clock.
    manager_ = std::make_unique<Manager>(
        store_, NewClient({WithTimeout(Duration::zero()),
                           WithHWIDProvider([] { return std::string("hw-1"); })}));
    manager_->SetOnExpired([this] { ++hook_calls_; });
  }

  // Answers in turn with the given replies; the last one repeats.
  void Answer(std::vector<Reply> replies) {
    auto shared = std::make_shared<std::vector<Reply>>(std::move(replies));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    server_->Handle("GET", kPath, [shared, next](const RecordedRequest&) {
      size_t i = std::min(next->fetch_add(1), shared->size() - 1);
      return (*shared)[i];
    });
  }

  void StoreWorkingCopy() {
    Subscription copy;
    copy.URL = Link();
    copy.Title = "Stored";
    copy.RawConfig = kManagerProfile;
    copy.OutboundTags = {"proxy", "direct"};
    copy.Outbounds = {{"proxy", "vless"}, {"direct", "freedom"}};
    ASSERT_TRUE(store_->Save(copy));
  }

  // Runs Import on its own thread: the test moves the manual clock meanwhile.
  Result<Subscription> ImportWithPause(const std::function<void()>& during) {
    Result<Subscription> result = Error("not_run");
    std::jthread importer([&] { result = manager_->Import(ctx_, Link()); });
    during();
    importer.join();
    return result;
  }

  // The first fetch is done and the pause has begun: one pending timer, one request.
  void AwaitPause() {
    ASSERT_TRUE(server_->WaitForRequests(1));
    ASSERT_TRUE(clock_.WaitForTimers(1));
    EXPECT_EQ(server_->Requests().size(), 1u);
  }

  std::string Link() const { return server_->Url(kPath); }

  platform::testing::ScopedMachineRoot root_;
  fs::TestTempDir tmp_;
  ManualClock clock_;
  Context ctx_ = Context::Background(clock_);
  std::unique_ptr<HttpServer> server_;
  std::optional<Store> store_;
  std::unique_ptr<Manager> manager_;
  std::atomic<int> hook_calls_ = 0;
};

TEST_F(ManagerTest, GoodAnswerIsStoredAndReturned) {
  Answer({Reply::Text(200, kManagerProfile)});
  Result<Subscription> got = manager_->Import(ctx_, Link());
  ASSERT_TRUE(got) << got.error().Text();
  Result<Subscription> active = manager_->GetActive();
  ASSERT_TRUE(active);
  EXPECT_EQ(active->URL, Link());
  EXPECT_EQ(active->RawConfig, kManagerProfile);
  EXPECT_EQ(hook_calls_, 0);
}

TEST_F(ManagerTest, ExpiryWithoutStoredCopyIsFinalAtOnce) {
  const struct {
    Reply reply;
    std::string_view result;
  } cases[] = {
      {Reply::Text(200, kManagerProfile).WithHeader("X-Vantora-Status", "expired"),
       "subscription_expired"},
      {Reply::Text(410, ""), "subscription_revoked"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    ++round;
    Answer({c.reply});
    Result<Subscription> got = manager_->Import(ctx_, Link());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.result);
    EXPECT_FALSE(SubscriptionError::From(got.error()));
    EXPECT_EQ(server_->Requests().size(), static_cast<size_t>(round));  // no second fetch
    EXPECT_EQ(hook_calls_, round);
    Result<Subscription> placeholder = store_->Load();
    ASSERT_TRUE(placeholder);
    EXPECT_EQ(placeholder->Title, "Vantora");
    EXPECT_EQ(placeholder->ToInfo(clock_.Now()).Status, "expired");
    EXPECT_EQ(placeholder->UserInfo.ExpireAt, Instant::FromWall(clock_.Now() - 1s));
  }
}

TEST_F(ManagerTest, RevokedTwiceAfterThePauseStoresThePlaceholder) {
  StoreWorkingCopy();
  Answer({Reply::Text(410, "")});
  Result<Subscription> got = ImportWithPause([&] {
    AwaitPause();
    clock_.Advance(9s);
    EXPECT_EQ(clock_.PendingTimers(), 1u);  // still pausing
    EXPECT_EQ(server_->Requests().size(), 1u);
    clock_.Advance(1s);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "subscription_revoked");
  EXPECT_TRUE(got.error().Is(ErrSubscriptionRevoked));
  EXPECT_EQ(server_->Requests().size(), 2u);
  EXPECT_EQ(hook_calls_, 1);
  Result<Subscription> placeholder = store_->Load();
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->URL, Link());
  EXPECT_EQ(placeholder->Title, "Vantora");
  EXPECT_TRUE(placeholder->RawConfig.empty());
  EXPECT_TRUE(placeholder->OutboundTags.empty());
  EXPECT_EQ(placeholder->ToInfo(clock_.Now()).Status, "expired");
}

TEST_F(ManagerTest, GoodSecondAnswerIsKept) {
  StoreWorkingCopy();
  Answer({Reply::Text(410, ""), Reply::Text(200, kManagerProfile)});
  Result<Subscription> got = ImportWithPause([&] {
    AwaitPause();
    clock_.Advance(10s);
  });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Title, "NL");
  EXPECT_EQ(store_->Load()->Title, "NL");
  EXPECT_EQ(hook_calls_, 0);
}

TEST_F(ManagerTest, NetworkFailureOnTheSecondFetchChangesNothing) {
  StoreWorkingCopy();
  Answer({Reply::Text(410, ""), Reply::ResetWithoutAnswer()});
  Result<Subscription> got = ImportWithPause([&] {
    AwaitPause();
    clock_.Advance(10s);
  });
  ASSERT_FALSE(got);
  std::optional<SubscriptionError> err = SubscriptionError::From(got.error());
  ASSERT_TRUE(err) << got.error().Text();
  EXPECT_EQ(err->Code, "network_error");
  EXPECT_EQ(store_->Load()->Title, "Stored");
  EXPECT_EQ(hook_calls_, 0);
}

TEST_F(ManagerTest, CancelDuringThePauseEndsTheImport) {
  StoreWorkingCopy();
  Answer({Reply::Text(410, "")});
  ScopedContext cancel = WithCancel(ctx_);
  Result<Subscription> result = Error("not_run");
  std::jthread importer([&] { result = manager_->Import(cancel.ctx, Link()); });
  AwaitPause();
  cancel.cancel.Cancel();
  importer.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "context canceled");
  EXPECT_EQ(server_->Requests().size(), 1u);
  EXPECT_EQ(store_->Load()->Title, "Stored");
  EXPECT_EQ(hook_calls_, 0);
}

TEST_F(ManagerTest, ExpiredDocumentsKeepTheirTitleAndCountersInThePlaceholder) {
  StoreWorkingCopy();
  const std::string past = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() -
      3600);
  Answer({Reply::Text(200, kManagerProfile)
              .WithHeader("Subscription-Userinfo", "upload=5;download=6;total=7;expire=" + past)
              .WithHeader("Profile-Title", "Old plan")});
  Result<Subscription> got = ImportWithPause([&] {
    AwaitPause();
    clock_.Advance(10s);
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "subscription_expired");
  EXPECT_EQ(hook_calls_, 1);
  Result<Subscription> placeholder = store_->Load();
  ASSERT_TRUE(placeholder);
  EXPECT_EQ(placeholder->Title, "Old plan");
  EXPECT_EQ(placeholder->UserInfo.TotalBytes, 7);
  EXPECT_EQ(placeholder->Headers.at("Profile-Title"), "Old plan");
  EXPECT_TRUE(placeholder->RawConfig.empty());
}

}  // namespace
}  // namespace vantora::profile::subscription
