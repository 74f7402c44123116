// The entry points as the product links them: the switch is set, so every entry answers with its
// package error after its own checks and leaves no descriptor or thread behind.
#include "client/runtime/protected/entries.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "client/runtime/protected/errors.h"
#include "client/runtime/protected/installed_parent.h"

namespace vantora::protecteddeploy {
namespace {

// Counts the entries of a folder. Under /proc/self/fd the open iterator holds a descriptor of its
// own, which is in the count before and the count after alike, so the two can still be compared.
size_t Count(const char* folder) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::end(it);
       ++it) {
    ++n;
  }
  return n;
}

// The tail is 64 characters, 63 zeros and a 7. The last digit matters because the parse refuses a
// name whose tail is all zeros.
std::string V1Pipe() { return std::string(kLaunchPipePrefix) + std::string(63, '0') + "7"; }

// The verb and flags are spelled out rather than taken from the header's constants, so a changed
// constant makes the well formed row fail.
std::vector<std::string> ChildArgs(std::string pipe, std::string handle) {
  return {"--protected-service-host-launch", "--protected-launch-pipe", std::move(pipe),
          "--protected-parent-handle", std::move(handle)};
}

TEST(ProtectedChildArguments, ParseAcceptsOnlyTheFiveItemsInOrder) {
  // Same tail as V1Pipe(), so the prefix is the one thing that can get this name refused.
  const std::string fixture = std::string(kFixturePipePrefix) + std::string(63, '0') + "7";
  std::vector<std::string> four = ChildArgs(V1Pipe(), "5");
  four.pop_back();
  std::vector<std::string> six = ChildArgs(V1Pipe(), "5");
  six.push_back("x");
  // Holds the same five items as a good call, so a check of the count alone would let it through.
  std::vector<std::string> swapped = {"--protected-service-host-launch",
                                      "--protected-parent-handle", "5", "--protected-launch-pipe",
                                      V1Pipe()};
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool ok;
  };
  // The two long handles sit on either side of the 64-bit limit: 18446744073709551615 is 2^64 - 1
  // and still fits, one more overflows and has to be refused rather than wrapped to 0.
  const std::vector<Row> rows = {
      {"well formed", ChildArgs(V1Pipe(), "5"), true},
      {"largest handle", ChildArgs(V1Pipe(), "18446744073709551615"), true},
      {"four items", four, false},
      {"six items", six, false},
      {"other order", swapped, false},
      {"fixture prefix", ChildArgs(fixture, "5"), false},
      {"upper-case name",
       ChildArgs(std::string(kLaunchPipePrefix) + std::string(63, '0') + "A", "5"), false},
      {"all-zero name", ChildArgs(std::string(kLaunchPipePrefix) + std::string(64, '0'), "5"),
       false},
      {"handle 0", ChildArgs(V1Pipe(), "0"), false},
      {"handle +5", ChildArgs(V1Pipe(), "+5"), false},
      {"handle 05", ChildArgs(V1Pipe(), "05"), false},
      {"handle -5", ChildArgs(V1Pipe(), "-5"), false},
      {"handle beyond 64 bits", ChildArgs(V1Pipe(), "18446744073709551616"), false},
      {"empty handle", ChildArgs(V1Pipe(), ""), false},
  };
  for (const Row& row : rows) {
    std::optional<ChildArguments> parsed = ParseWindowsV1ChildArguments(row.args);
    EXPECT_EQ(parsed.has_value(), row.ok) << row.name;
    // A row that parsed against expectation is already reported above; the pipe is compared just
    // for rows meant to parse.
    if (parsed && row.ok) {
      EXPECT_EQ(parsed->pipe, row.args[2]) << row.name;
    }
  }
  // The table compares the pipe but not the number, so the handle's value is checked here.
  EXPECT_EQ(ParseWindowsV1ChildArguments(ChildArgs(V1Pipe(), "5"))->parent_handle, 5u);
}

// Accepts every image, so a refusal in these tests can't come from the image check.
Status AnyImage(const Context&, const std::filesystem::path&) { return OkStatus(); }

TEST(ProtectedDeploymentGate, EveryEntryAnswersItsErrorAndLeavesNothing) {
  // Made before the counts are taken, so whatever the context itself holds is in both. Its 30 s
  // lie within the 90 s the context rule allows.
  ScopedContext live = WithTimeout(Context::Background(), std::chrono::seconds(30));
  const size_t fds = Count("/proc/self/fd");
  const size_t threads = Count("/proc/self/task");
  // Repeated so that a leak on each call adds up to a clear difference in the counts below.
  for (int round = 0; round < 3; ++round) {
    Status entry = RunWindowsV1ChildEntry(ChildArgs(V1Pipe(), "5"));
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().Text(), "protected_child_bootstrap_unconfirmed");
    // The malformed handle gives the same text as the well formed call, so the caller can't tell a
    // parse failure from the switch.
    Status malformed = RunWindowsV1ChildEntry(ChildArgs(V1Pipe(), "05"));
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().Text(), "protected_child_bootstrap_unconfirmed");
    auto pipe = PrepareServiceProtectedLaunchPipe(live.ctx);
    ASSERT_FALSE(pipe);
    EXPECT_EQ(pipe.error().Text(), "protected_launch_pipe_unconfirmed");
    auto child = PrepareServiceProtectedChild(live.ctx, V1Pipe(), AnyImage, Bytes32{1});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().Text(), "protected_child_unconfirmed");
    // The expected text is the parent's error, not the deployment's: the switch is tested before
    // the install folder is sealed.
    auto installed = PrepareWindowsV1InstalledParent(live.ctx);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().Text(), "protected_parent_unconfirmed");
    auto service_parent = PrepareWindowsV1ServiceParent(
        live.ctx, Bytes32{1}, [](const Context&, const std::filesystem::path&) { return OkStatus(); },
        [](const Context&) { return OkStatus(); });
    ASSERT_FALSE(service_parent);
    EXPECT_EQ(service_parent.error().Text(), "protected_parent_unconfirmed");
    Status stop = RequestWindowsV1ServiceParentStop(live.ctx, V1Pipe(), nullptr, Bytes32{1},
                                                    std::string(31, '0') + "1");
    ASSERT_FALSE(stop);
    EXPECT_EQ(stop.error().Text(), "protected_service_stop_unconfirmed");
  }
  EXPECT_EQ(Count("/proc/self/fd"), fds);
  EXPECT_EQ(Count("/proc/self/task"), threads);
}

// The context rule runs before the switch: a context without a deadline, one that has ended and
// one whose deadline lies 91 s ahead are refused with the same error.
TEST(ProtectedDeploymentGate, ContextRuleRunsFirst) {
  // The test never advances this clock, so the deadlines stay exactly 91 s and 90 s away and the
  // edge can't drift.
  ManualClock clock;
  Context background = Context::Background(clock);
  ScopedContext ended = WithCancel(background);
  ended.cancel.Cancel();
  ScopedContext far = WithTimeout(background, std::chrono::seconds(91));
  ScopedContext edge = WithTimeout(background, std::chrono::seconds(90));
  // The rule is asked directly because the entries below give one error for both a bad context and
  // the set switch. Exactly 90 s is still accepted.
  EXPECT_FALSE(ProtectedPipeContext(background));
  EXPECT_FALSE(ProtectedPipeContext(ended.ctx));
  EXPECT_FALSE(ProtectedPipeContext(far.ctx));
  EXPECT_TRUE(ProtectedPipeContext(edge.ctx));
  for (const Context* ctx : {&background, &ended.ctx, &far.ctx}) {
    EXPECT_EQ(PrepareServiceProtectedLaunchPipe(*ctx).error().Text(),
              "protected_launch_pipe_unconfirmed");
    EXPECT_EQ(PrepareServiceProtectedChild(*ctx, V1Pipe(), AnyImage, Bytes32{1}).error().Text(),
              "protected_child_unconfirmed");
  }
}

}  // namespace
}  // namespace vantora::protecteddeploy
