/*
 * Runs the same checks over both pairs of wrapping functions, data and profile, by looping over
 * the kCopies table. Each row carries the functions and the codes they must fail with, so the test
 * bodies need no branch for either pair. The tests cover a round trip, content that lacks the
 * exact header, empty and damaged input, and opening by another account.
 */
#include "client/runtime/profile/protectedfile/protected_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "client/runtime/platform/dpapi/dpapi_emulated.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::profile {
namespace {

using ProtectFn = std::function<Result<crypto::Bytes>(crypto::ByteView)>;
using UnprotectFn = std::function<Result<platform::SecretBytes>(crypto::ByteView)>;

// Empty input and a bare header have separate codes because the data pair tells them apart and the
// profile pair does not.
struct Copy {
  const char* name;
  ProtectFn protect;
  UnprotectFn unprotect;
  std::string_view empty_code;
  std::string_view header_only_code;
  std::string_view decryption_code;
};

// The codes are spelt out rather than taken from the header's constants, so a changed constant
// makes a test fail.
const Copy kCopies[] = {
    {"data", protectData, unprotectData, "empty_data", "empty_cipher_data",
     "dpapi_decryption_failed"},
    {"profile", protectProfile, unprotectProfile, "invalid_profile", "invalid_profile",
     "profile_decryption_failed"},
};

std::string Text(const platform::SecretBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class ProtectedFileTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one gets its own root.
  platform::testing::ScopedMachineRoot root_;
};

TEST_F(ProtectedFileTest, RoundTripStartsWithTheHeaderAndHidesTheContent) {
  const std::string plain = R"({"url":"https://sub.example.com/sub/secret-token-1234"})";
  for (const Copy& copy : kCopies) {
    SCOPED_TRACE(copy.name);
    Result<crypto::Bytes> wrapped = copy.protect(crypto::AsBytes(plain));
    ASSERT_TRUE(wrapped) << wrapped.error().Text();
    const std::string file = crypto::AsString(*wrapped);
    EXPECT_EQ(file.substr(0, 16), std::string("VANTORA-DPAPI-1\n"));
    // Searches the whole file, header and blob, for a piece of the plain text.
    EXPECT_EQ(file.find("secret-token"), std::string::npos);
    Result<platform::SecretBytes> back = copy.unprotect(*wrapped);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(Text(*back), plain);
  }
}

TEST_F(ProtectedFileTest, ContentWithoutTheExactHeaderIsPlain) {
  // The second case has 15 of the 16 header bytes, and the carriage return case first differs at
  // the sixteenth, so a shorter or looser comparison would be caught.
  const std::string cases[] = {
      R"({"url":"x"})",
      "VANTORA-DPAPI-1",          // shorter than the header
      "vantora-dpapi-1\nblob",    // lower case
      "VANTORA-DPAPI-1\r\nblob",  // carriage return before the line feed
      "",
  };
  for (const Copy& copy : kCopies) {
    for (const std::string& content : cases) {
      SCOPED_TRACE(std::string(copy.name) + ": " + content);
      Result<platform::SecretBytes> out = copy.unprotect(crypto::AsBytes(content));
      ASSERT_TRUE(out) << out.error().Text();
      EXPECT_EQ(Text(*out), content);
    }
  }
}

TEST_F(ProtectedFileTest, EmptyInputsAndDamagedBlobsFailWithTheirCopysCodes) {
  for (const Copy& copy : kCopies) {
    SCOPED_TRACE(copy.name);
    Result<crypto::Bytes> empty = copy.protect({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().Text(), copy.empty_code);

    Result<platform::SecretBytes> header_only = copy.unprotect(crypto::AsBytes(protectedHeader));
    ASSERT_FALSE(header_only);
    EXPECT_EQ(header_only.error().Text(), copy.header_only_code);

    Result<crypto::Bytes> wrapped = copy.protect(crypto::AsBytes(std::string_view("payload")));
    ASSERT_TRUE(wrapped);
    // Flips one bit of the last byte. The header stays whole, so the content still goes to
    // decryption instead of passing as plain.
    wrapped->back() ^= 0x01;
    Result<platform::SecretBytes> damaged = copy.unprotect(*wrapped);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().Text(), copy.decryption_code);
  }
}

TEST_F(ProtectedFileTest, AnotherAccountCannotOpenTheFile) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_TRUE(platform::EnsureDpapiKeyFolder());
  for (const Copy& copy : kCopies) {
    SCOPED_TRACE(copy.name);
    Result<crypto::Bytes> wrapped = copy.protect(crypto::AsBytes(std::string_view("mine")));
    ASSERT_TRUE(wrapped);
    const crypto::Bytes blob = *wrapped;
    const std::string expected(copy.decryption_code);
    int status = platform::testing::RunAs(*other, [&] {
      Result<platform::SecretBytes> out = copy.unprotect(blob);
      // The outcome comes back as a status: 0 only when unwrapping fails with this pair's
      // decryption code, 1 for a success or another error.
      return !out && out.error().Text() == expected ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
  }
}

}  // namespace
}  // namespace vantora::profile
