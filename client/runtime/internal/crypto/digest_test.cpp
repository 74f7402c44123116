/*
 * Checks the one-shot, streaming and file digests against known values. One input of a million
 * bytes and its expected SHA-256 are shared by the streaming and file tests, so both paths must
 * agree on the same answer. The file test works in a temporary folder and also covers an empty
 * file, a missing file, a folder and a cancelled context.
 */
#include "client/runtime/internal/crypto/digest.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client/runtime/internal/crypto/encoding.h"
#include "client/runtime/internal/errors/win_codes.h"

namespace vantora::crypto {
namespace {

// Larger than the 65,536-byte file chunk, so the file test needs at least 16 reads that return
// data.
const std::string kMillionA(1'000'000, 'a');
constexpr char kMillionASha256[] =
    "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

TEST(CryptoDigest, PublishedVectors) {
  EXPECT_EQ(HexEncode(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexEncode(Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(HexEncode(Md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptoDigest, StreamingMatchesOneShotAcrossSplits) {
  Sha256Hasher h;
  // Uneven pieces, including empty ones, must not change the digest.
  size_t pos = 0;
  // 63, 64 and 65 lie around SHA-256's 64-byte block. The pieces add up to 104,289 bytes, and the
  // Update after the loop feeds the other 895,711.
  for (size_t piece : {0u, 1u, 63u, 64u, 65u, 4096u, 0u, 100000u}) {
    h.Update(std::string_view(kMillionA).substr(pos, piece));
    pos += piece;
  }
  h.Update(std::string_view(kMillionA).substr(pos));
  EXPECT_EQ(HexEncode(h.Finish()), kMillionASha256);
  EXPECT_THROW(h.Update("x"), std::logic_error);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantora-crypto-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and it creates
    // the folder.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(CryptoDigest, FileDigest) {
  TempDir dir;
  const auto file = dir.path() / "data";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(file, std::ios::binary) << kMillionA;
  const Context ctx = Context::Background();
  auto digest = Sha256File(ctx, file);
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  EXPECT_EQ(HexEncode(*digest), kMillionASha256);

  std::ofstream(dir.path() / "empty", std::ios::binary).flush();
  EXPECT_EQ(HexEncode(*Sha256File(ctx, dir.path() / "empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  auto missing = Sha256File(ctx, dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().HasWinCode(win::kErrorFileNotFound)) << missing.error().Text();

  // A folder opens but cannot be read.
  auto folder = Sha256File(ctx, dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().HasWinCode(win::kErrorAccessDenied)) << folder.error().Text();

  auto [cancelled, cancel] = WithCancel(ctx);
  cancel.Cancel();
  // The file is still readable, so only the cancelled context can stop this call; it is checked
  // before the file is opened.
  auto stopped = Sha256File(cancelled, file);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(), "context canceled");
}

}  // namespace
}  // namespace vantora::crypto
