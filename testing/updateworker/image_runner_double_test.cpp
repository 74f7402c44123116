// The machine's image runner as root starts it (the update worker, the elevated installer
// script), on images a second account had a hand in: it follows only the instructions the
// image's signature covers, opens only regular files of root's, and waits for nothing without
// an end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/platform/machine/test_support.h"
#include "testing/identity/identity_test_support.h"
#include "testing/pesign/pe_image.h"
#include "testing/support/root.h"

namespace vantora::testing {
namespace {

namespace stdfs = std::filesystem;
using fs::TestTempDir;
using platform::testing::Account;
using namespace std::chrono_literals;

class ImageRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    if (!HaveOsslsigncode()) GTEST_SKIP() << "osslsigncode is not installed (scripts/setup installs it)";
    Result<Account> account = platform::testing::EnsureTestAccount();
    ASSERT_TRUE(account) << account.error().Text();
    account_ = *account;
    Result<winsign::Signer> publisher = winsign::MakeSelfSignedSigner(dir_.path(), "publisher");
    ASSERT_TRUE(publisher) << publisher.error().Text();
    publisher_ = *publisher;
    // Others may pass through the test's folder to their own; root's own folder stays closed.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(RootOnly().c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(UserFolder().c_str(), 0700), 0);
    ASSERT_EQ(::chown(UserFolder().c_str(), account_.uid, account_.gid), 0);
  }

  stdfs::path RootOnly() const { return dir_.path() / "root-only"; }
  stdfs::path UserFolder() const { return dir_.path() / "user"; }
  stdfs::path Record() const { return dir_.path() / "installer.record"; }

  // A root-owned image signed by the publisher with `section` as its section's text.
  stdfs::path Signed(const std::string& name, const std::string& section) {
    const stdfs::path image = dir_.path() / name;
    Status s = WriteSignedImage(image, publisher_, section);
    EXPECT_TRUE(s) << s.error().Text();
    ::chmod(image.c_str(), 0644);
    return image;
  }

  // The runner's exit code for `image`, run as root; -2 when it had not ended within a guard far
  // beyond anything it may wait for here.
  static int Run(const stdfs::path& image) {
    return platform::testing::RunWithin(60s, [&] {
      platform::machine_test::ProgramResult r = platform::machine_test::RunProgram(
          VANTORA_IMAGE_RUNNER_DOUBLE,
          {"image-runner", image.string(), "/VERYSILENT", "/SUPPRESSMSGBOXES"});
      if (!r.err.empty()) std::fprintf(stderr, "%s", r.err.c_str());
      return r.exit_code;
    });
  }

  platform::testing::ScopedTempDir dir_;
  Account account_{};
  winsign::Signer publisher_;
};

// The demo's installer (a signed image whose section says only what it is), with lines the
// window's account added to its certificate table, in either place the digest leaves out. Root
// runs it: none of those lines is followed.
TEST_F(ImageRunnerTest, LinesAddedToTheCertificateTableAreNotFollowed) {
  const stdfs::path demo = Signed("demo.exe", "Vantora 1.2.4 demo installer");
  const std::string tail = "\nrecord=" + (RootOnly() / "proof").string() +
                           "\ninstall=" + RootOnly().string() + "\nversion=6.6.6\nexit=0\n";
  for (UnsignedTail where : {UnsignedTail::kAfterEntry, UnsignedTail::kInsideEntry}) {
    SCOPED_TRACE(where == UnsignedTail::kAfterEntry ? "after the entry" : "inside the entry");
    const stdfs::path theirs = UserFolder() / "setup.exe";
    ASSERT_EQ(platform::testing::RunAs(account_, [&] {
                TestTempDir::Write(theirs, WithUnsignedTail(TestTempDir::Read(demo), tail, where));
                return 0;
              }),
              0);
    // Staged as root stages it: a copy of root's own.
    const stdfs::path staged = dir_.path() / "staged.exe";
    stdfs::copy_file(theirs, staged, stdfs::copy_options::overwrite_existing);
    EXPECT_EQ(Run(staged), 0);
    EXPECT_FALSE(stdfs::exists(RootOnly() / "proof"));
    EXPECT_FALSE(stdfs::exists(RootOnly() / "build-manifest.json"));
  }

  // What the section says is followed.
  const stdfs::path image = Signed(
      "signed.exe", "\nrecord=" + Record().string() + "\ninstall=" + RootOnly().string() +
                        "\nversion=1.2.4\nexit=3\n");
  EXPECT_EQ(Run(image), 3);
  EXPECT_TRUE(TestTempDir::Read(Record()).starts_with(image.string() + "\n/VERYSILENT\n"));
  EXPECT_EQ(TestTempDir::Read(RootOnly() / "build-manifest.json"),
            R"({"version":"1.2.4","platform":"windows","arch":"x64","channel":"vuru"})");
}

// The image, and the file its hold names, must be regular files of root's reached without a
// link: another account's file, a link, or a FIFO (whose opening alone would wait for a writer)
// ends the runner at once, having done nothing.
TEST_F(ImageRunnerTest, WhatIsNotARegularFileOfRootsIsRefusedWithoutWaiting) {
  const std::string record_line = "\nrecord=" + Record().string() + "\n";
  const stdfs::path fine = Signed("fine.exe", record_line);
  const stdfs::path fifo = UserFolder() / "hold.fifo";
  const stdfs::path own_file = UserFolder() / "hold.lock";
  const stdfs::path own_image = UserFolder() / "own.exe";
  ASSERT_EQ(platform::testing::RunAs(account_, [&] {
              if (::mkfifo(fifo.c_str(), 0666) != 0) return 1;
              TestTempDir::Write(own_file, "");
              stdfs::copy_file(fine, own_image);
              return 0;
            }),
            0);
  // The account holds its own file's lock, and keeps its FIFO without a writer.
  platform::testing::HeldAs holder(account_, [&] {
    const int fd = ::open(own_file.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(holder.Ready());
  const stdfs::path link = dir_.path() / "link.exe";
  ASSERT_EQ(::symlink(fine.c_str(), link.c_str()), 0);
  const stdfs::path given = dir_.path() / "given.exe";
  stdfs::copy_file(fine, given);
  ASSERT_EQ(::chown(given.c_str(), account_.uid, account_.gid), 0);
  const stdfs::path roots_fifo = dir_.path() / "root.fifo";
  ASSERT_EQ(::mkfifo(roots_fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    stdfs::path image;
  };
  const std::vector<Case> cases = {
      {"an image of another account's", own_image},
      {"an image of another account's in root's folder", given},
      {"an image through a link", link},
      {"an image that is another account's FIFO", fifo},
      {"an image that is a FIFO of root's", roots_fifo},
      {"a hold on another account's FIFO",
       Signed("hold-fifo.exe", record_line + "hold=" + fifo.string() + "\n")},
      {"a hold on another account's file",
       Signed("hold-file.exe", record_line + "hold=" + own_file.string() + "\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove(Record());
    EXPECT_EQ(Run(c.image), 2);
    if (c.image.extension() != ".exe" || c.image == own_image || c.image == given ||
        c.image == link) {
      EXPECT_FALSE(stdfs::exists(Record()));
    }
  }
  EXPECT_EQ(holder.Release(), 0);
}

// A hold on root's own file, whose lock another account took (anyone who can read a file can
// lock it): the runner gives up when its bound runs out, rather than waiting on that account.
TEST_F(ImageRunnerTest, AHeldLockIsWaitedForOnlyUpToItsBound) {
  const stdfs::path lock = dir_.path() / "installer.hold";
  TestTempDir::Write(lock, "");
  ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
  platform::testing::HeldAs holder(account_, [&] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 0 : 1;
  });
  ASSERT_TRUE(holder.Ready());
  const stdfs::path image =
      Signed("held.exe", "\nhold=" + lock.string() + "\nhold-seconds=1\nexit=0\n");
  EXPECT_EQ(Run(image), 2);
  EXPECT_EQ(holder.Release(), 0);
  // Let go, the same hold ends as the image says.
  EXPECT_EQ(Run(image), 0);
}

}  // namespace
}  // namespace vantora::testing
