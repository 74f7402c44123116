#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/platform/dpapi/dpapi_emulated.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

namespace stdfs = std::filesystem;

crypto::Bytes ToBytes(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

std::string ToString(const SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Writes all of `bytes` to a pipe end (from a child) / reads everything from one.
bool WriteAll(int fd, const crypto::Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

crypto::Bytes ReadAll(int fd) {
  crypto::Bytes out;
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

class DpapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTORA_REQUIRE_ROOT();
    Result<testing::Account> other = testing::EnsureTestAccount();
    ASSERT_TRUE(other) << other.error().Text();
    other_ = *other;
  }

  testing::ScopedMachineRoot root_;
  testing::Account other_{};
};

TEST_F(DpapiTest, RoundTripForTheSameAccount) {
  for (std::string_view text :
       {std::string_view("secret subscription link"), std::string_view("")}) {
    Result<crypto::Bytes> blob = Protect(ToBytes(text));
    ASSERT_TRUE(blob) << blob.error().Text();
    Result<SecretBytes> opened = Unprotect(*blob);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(ToString(*opened), text);
  }
  // A fresh nonce each time.
  EXPECT_NE(Protect(ToBytes("same")).value(), Protect(ToBytes("same")).value());

  struct stat key {};
  ASSERT_EQ(lstat(DpapiKeyPath(0).c_str(), &key), 0);
  EXPECT_TRUE(S_ISREG(key.st_mode));
  EXPECT_EQ(key.st_uid, 0u);
  EXPECT_EQ(key.st_mode & 07777, 0600u);
  EXPECT_EQ(key.st_size, 32);
  struct stat folder {};
  ASSERT_EQ(lstat(DpapiKeyFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 01777u);
}

TEST_F(DpapiTest, AnotherAccountsBlobFails) {
  const crypto::Bytes root_blob = Protect(ToBytes("root secret")).value();

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  int rc = testing::RunAs(other_, [&] {
    close(pipe_fds[0]);
    // Root's blob is refused as another account's.
    Result<SecretBytes> foreign = Unprotect(root_blob);
    if (foreign || !foreign.error().HasWinCode(win::kNteBadKeyState)) return 10;
    // Root's key is out of reach.
    if (open(DpapiKeyPath(0).c_str(), O_RDONLY) >= 0) return 11;
    // The account's own blobs work, with its own key.
    Result<crypto::Bytes> own = Protect(ToBytes("user secret"));
    if (!own) return 12;
    Result<SecretBytes> opened = Unprotect(*own);
    if (!opened || ToString(*opened) != "user secret") return 13;
    return WriteAll(pipe_fds[1], *own) ? 0 : 14;
  });
  close(pipe_fds[1]);
  const crypto::Bytes user_blob = ReadAll(pipe_fds[0]);
  close(pipe_fds[0]);
  ASSERT_EQ(rc, 0);

  struct stat key {};
  ASSERT_EQ(lstat(DpapiKeyPath(other_.uid).c_str(), &key), 0);
  EXPECT_EQ(key.st_uid, other_.uid);
  EXPECT_EQ(key.st_mode & 07777, 0600u);

  Result<SecretBytes> foreign = Unprotect(user_blob);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().HasWinCode(win::kNteBadKeyState)) << foreign.error().Text();
}

TEST_F(DpapiTest, DamagedBlobsGive13) {
  const crypto::Bytes blob = Protect(ToBytes("payload bytes")).value();
  // The account header is followed by 12 nonce bytes, the ciphertext and a 16-byte tag; every
  // byte after the header is covered by the tag.
  const size_t header = blob.size() - 12 - 13 - 16;
  for (size_t i : {size_t{0}, size_t{4}, header, header + 12, header + 13, blob.size() - 1}) {
    crypto::Bytes flipped = blob;
    flipped[i] ^= 0x01;
    Result<SecretBytes> opened = Unprotect(flipped);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_TRUE(opened.error().HasWinCode(win::kErrorInvalidData))
        << "byte " << i << ": " << opened.error().Text();
  }
  for (size_t length : {size_t{0}, size_t{3}, header, blob.size() - 1}) {
    Result<SecretBytes> opened = Unprotect(crypto::ByteView(blob).first(length));
    ASSERT_FALSE(opened) << length;
    EXPECT_TRUE(opened.error().HasWinCode(win::kErrorInvalidData)) << length;
  }
}

TEST_F(DpapiTest, MissingKeyOrOpenKeyFolderIsRefused) {
  const crypto::Bytes blob = Protect(ToBytes("x")).value();
  ASSERT_EQ(unlink(DpapiKeyPath(0).c_str()), 0);
  EXPECT_TRUE(Unprotect(blob).error().HasWinCode(win::kNteBadKeyState));

  // A key folder others may write to without the sticky bit is refused.
  ASSERT_EQ(chmod(DpapiKeyFolder().c_str(), 0777), 0);
  Result<crypto::Bytes> refused = Protect(ToBytes("x"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().HasWinCode(win::kErrorAccessDenied)) << refused.error().Text();
}

bool WriteKeyFile(const stdfs::path& path) {
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(32, 'k');
    if (!out) return false;
  }
  return chmod(path.c_str(), 0600) == 0;
}

// Another account takes root's names before root ever used DPAPI: a key file where keys used to
// live, and a private-looking key folder of its own under root's name. Root neither fails nor
// seals anything under the planted key.
TEST_F(DpapiTest, KeysPlantedForAnotherAccountAreNeverUsed) {
  const stdfs::path main_folder = DpapiKeyPath(0).parent_path();
  int rc = testing::RunAs(other_, [&] {
    return WriteKeyFile(DpapiKeyFolder() / "0.key") && mkdir(main_folder.c_str(), 0700) == 0 &&
                   WriteKeyFile(DpapiKeyPath(0))
               ? 0
               : 1;
  });
  ASSERT_EQ(rc, 0);

  Result<crypto::Bytes> blob = Protect(ToBytes("root secret"));
  ASSERT_TRUE(blob) << blob.error().Text();
  ASSERT_EQ(ToString(Unprotect(*blob).value()), "root secret");
  // Still opens with the planted folder gone: it was never root's key.
  stdfs::remove_all(main_folder);
  Result<SecretBytes> opened = Unprotect(*blob);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(ToString(*opened), "root secret");

  size_t own_folders = 0;
  for (const auto& entry : stdfs::directory_iterator(DpapiKeyFolder())) {
    struct stat st {};
    ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
    if (!entry.path().filename().native().starts_with("0.") || !S_ISDIR(st.st_mode)) continue;
    ++own_folders;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(own_folders, 1u);
}

// On a machine root as root makes it, an account's first process protects and opens data before
// any root process has used DPAPI, in a key folder nobody else can enter.
TEST_F(DpapiTest, AnAccountGoesFirstOnAFreshMachine) {
  int rc = testing::RunAs(other_, [] {
    Result<crypto::Bytes> blob = Protect(ToBytes("first"));
    if (!blob) return 1;
    Result<SecretBytes> opened = Unprotect(*blob);
    return opened && ToString(*opened) == "first" ? 0 : 2;
  });
  ASSERT_EQ(rc, 0);
  struct stat folder {};
  ASSERT_EQ(lstat(DpapiKeyPath(other_.uid).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, other_.uid);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace vantora::platform
