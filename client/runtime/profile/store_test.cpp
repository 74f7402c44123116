/*
 * Runs the profile store against a real temporary folder and checks both what it returns and what
 * it leaves on disk. Documents enter through Save or are written straight into the folder, then
 * come back through Load and List. The fixture opens a new store for each test, so folder listings
 * can be compared as exact sets of names. File names are written out in hexadecimal, so "61.json"
 * belongs to the id "a" and "62.json" to "b".
 */
#include "client/runtime/profile/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/runtime/internal/errors/win_codes.h"
#include "client/runtime/internal/fs/file_ops.h"
#include "client/runtime/platform/dpapi/dpapi_emulated.h"
#include "client/runtime/profile/protectedfile/protected_file.h"
#include "client/runtime/profile/test_profiles.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::profile {
namespace {

namespace fsys = std::filesystem;
using nlohmann::ordered_json;
using platform::testing::ScopedMachineRoot;
using platform::testing::ScopedTempDir;

// Binary mode keeps the bytes unchanged for exact comparison. A file that cannot be opened reads
// as an empty string, not as an error.
std::string ReadAll(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The unnamed stream is flushed and closed at the end of the statement, so a Load on the next line
// sees the whole content. Existing content is replaced.
void WriteAll(const fsys::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Lists any kind of entry, leftover temporary files included, which lets an empty result prove
// that nothing at all was left behind. Directory order is unspecified, hence the sort.
std::vector<std::string> Names(const fsys::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Works on its own copy, so the sample passed in keeps its id. An id already present is
// overwritten in its place, and the dump has no extra white space.
std::string WithID(ordered_json doc, const std::string& id) {
  doc["id"] = id;
  return doc.dump();
}

class ProfileStoreTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes the test framework skip the test body, so the tests may
  // dereference the store without checking it first.
  void SetUp() override {
    Result<Store> store = NewStore(temp_.path() / "profiles");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    store_.emplace(std::move(*store));
  }

  ScopedMachineRoot root_;
  ScopedTempDir temp_;
  // Optional because a Store has no default constructor and opening one can fail; SetUp fills it.
  std::optional<Store> store_;
};

TEST_F(ProfileStoreTest, SaveWritesProtectedFileNamedByHexIdAndLoadReturnsSameBytes) {
  // Extra white space shows that the document is stored as given, not re-encoded.
  const std::string doc = "  " + WithID(testing::XrayHysteria2(), "a") + "\n";
  Result<Metadata> meta = store_->Save(doc);
  ASSERT_TRUE(meta.has_value()) << meta.error().Text();
  EXPECT_EQ(*meta->JSON(), R"({"id":"a","engine":"xray","transport":"hysteria2"})");

  // The id "a" is the byte 0x61. An exact match of the listing also shows that the temporary file
  // is gone.
  EXPECT_EQ(Names(store_->dir()), std::vector<std::string>{"61.json"});
  const std::string file = ReadAll(store_->dir() / "61.json");
  ASSERT_GE(file.size(), 16u);
  // The header is 15 characters and a newline, 16 bytes in all.
  EXPECT_EQ(file.substr(0, 16), std::string("VANTORA-DPAPI-1\n"));
  EXPECT_EQ(file.find("hy-secret"), std::string::npos);

  Result<std::string> loaded = store_->Load("a");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(*loaded, doc);
}

TEST_F(ProfileStoreTest, SavingTheSameIdTwiceKeepsOneFileWithTheSecondDocument) {
  ASSERT_TRUE(store_->Save(WithID(testing::XrayHysteria2(), "same")).has_value());
  const std::string second = WithID(testing::SingBox(), "same");
  ASSERT_TRUE(store_->Save(second).has_value());
  // The four bytes of "same" are 73 61 6d 65. Both saves map to that one name, so the second
  // replaces the first.
  EXPECT_EQ(Names(store_->dir()), std::vector<std::string>{"73616d65.json"});
  EXPECT_EQ(*store_->Load("same"), second);
}

TEST_F(ProfileStoreTest, RefusesInvalidDocumentsAndOverlongIdsBeforeWriting) {
  Result<Metadata> bad = store_->Save("{}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid_profile");
  // 126 bytes parse, but the file name would be 257 bytes long.
  Result<Metadata> long_id = store_->Save(WithID(testing::Nimbar(), std::string(126, 'x')));
  ASSERT_FALSE(long_id.has_value());
  EXPECT_EQ(long_id.error().Text(), "invalid_profile");
  // Both refusals come before WriteTempFile in Save, so not even a temporary file may show up
  // here.
  EXPECT_TRUE(Names(store_->dir()).empty());
  // 125 bytes give a 255-byte name, which the file system takes.
  const std::string id125(125, 'y');
  ASSERT_TRUE(store_->Save(WithID(testing::Nimbar(), id125)).has_value());
  EXPECT_TRUE(store_->Load(id125).has_value());
}

TEST_F(ProfileStoreTest, LoadGivesNotFoundForMissingOverlongAndMismatchedProfiles) {
  // The empty id and the 126 and 129 byte ids are stopped by the length check before any file is
  // touched. "missing" gets as far as the read and fails there.
  for (const std::string& id :
       {std::string(), std::string("missing"), std::string(126, 'z'), std::string(129, 'z')}) {
    Result<std::string> r = store_->Load(id);
    ASSERT_FALSE(r.has_value()) << id.size();
    EXPECT_EQ(r.error().Text(), "profile_not_found");
  }
  // A plain file under "b"'s name whose document says "c": listed, but not loadable as "b".
  WriteAll(store_->dir() / "62.json", WithID(testing::Nimbar(), "c"));
  EXPECT_EQ(store_->Load("b").error().Text(), "profile_not_found");
  // List reports the id found inside the document and does not compare it with the file name; Load
  // does compare them.
  Result<std::vector<Metadata>> list = store_->List();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().ID, "c");
}

// Content without the protection header is taken as a plain document, so a profile placed by hand
// works without being wrapped first.
TEST_F(ProfileStoreTest, HandWrittenPlainProfileLoadsAndLists) {
  const std::string doc = WithID(testing::MihomoHysteria2(), "hand");
  WriteAll(store_->dir() / (ProfileFileName("hand")), doc);
  EXPECT_EQ(*store_->Load("hand"), doc);
  EXPECT_EQ(store_->List()->size(), 1u);
}

TEST_F(ProfileStoreTest, ListSkipsOtherNamesUnreadableContentAndFolders) {
  ASSERT_TRUE(store_->Save(WithID(testing::XrayReality(), "b")).has_value());
  ASSERT_TRUE(store_->Save(WithID(testing::SingBox(), "a")).has_value());
  const std::string plain = WithID(testing::Nimbar(), "n");
  WriteAll(store_->dir() / "6e.JSON", plain);                // extension compared exactly
  WriteAll(store_->dir() / ".profile-1.tmp", plain);         // leftover temporary file
  WriteAll(store_->dir() / "6f.json", "{not json");          // does not parse
  WriteAll(store_->dir() / "70.json", "VANTORA-DPAPI-1\n");  // header only
  WriteAll(store_->dir() / "71.json", std::string("VANTORA-DPAPI-1\n") + "garbage");
  fsys::create_directory(store_->dir() / "72.json");
  // The link points at a valid document, so following it would add a third entry to the list.
  fsys::create_symlink(store_->dir() / "6e.JSON", store_->dir() / "73.json");

  Result<std::vector<Metadata>> list = store_->List();
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, "a");  // 61.json before 62.json
  EXPECT_EQ((*list)[0].Engine, "sing-box");
  EXPECT_EQ((*list)[1].ID, "b");
  EXPECT_EQ((*list)[1].Transport, "xhttp-reality");

  // The file is refused while being unwrapped, and Load passes that error on unchanged. That is
  // why neither this code nor the next one is profile_not_found.
  EXPECT_EQ(store_->Load("p").error().Text(), "invalid_profile");  // 70.json: header only
  EXPECT_EQ(store_->Load("q").error().Text(), "profile_decryption_failed");
}

TEST_F(ProfileStoreTest, AnotherAccountsProfileIsSkippedAndFailsToLoad) {
  VANTORA_REQUIRE_ROOT();
  Result<platform::testing::Account> other = platform::testing::EnsureTestAccount();
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  ASSERT_TRUE(platform::EnsureDpapiKeyFolder());
  const std::string doc = WithID(testing::Nimbar(), "o");
  const fsys::path file = store_->dir() / ProfileFileName("o");
  // The other account needs write access to the store folder to create its file, and search access
  // to the parent folder to reach it.
  ASSERT_EQ(::chmod(store_->dir().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0755), 0);
  // Wrapping has to happen inside the call, because it ties the content to the account that runs
  // it. A result of 1 means that the wrapping failed.
  const int status = platform::testing::RunAs(*other, [&] {
    Result<crypto::Bytes> wrapped = protectProfile(crypto::AsBytes(doc));
    if (!wrapped) return 1;
    WriteAll(file, crypto::AsString(*wrapped));
    return 0;
  });
  ASSERT_EQ(status, 0);
  EXPECT_EQ(store_->Load("o").error().Text(), "profile_decryption_failed");
  EXPECT_TRUE(store_->List()->empty());
}

TEST_F(ProfileStoreTest, FailedRenameStoresNothingAndRemovesTheTemporaryFile) {
  fs::FileOps ops = fs::Ops();
  // Just the rename is replaced. The temporary file is still really written, so its removal is put
  // to the test as well.
  ops.rename_replace = [](const fs::Path&, const fs::Path&) -> Status {
    return Error::Win(win::kErrorSharingViolation, "rename: sharing violation");
  };
  {
    fs::ScopedFileOpsOverride override_ops(ops);
    Result<Metadata> r = store_->Save(WithID(testing::XrayHysteria2(), "a"));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().HasWinCode(win::kErrorSharingViolation));
  }
  EXPECT_TRUE(Names(store_->dir()).empty());
}

TEST(ProfileStore, NeedsAnAbsoluteFolderAndCreatesIt) {
  EXPECT_EQ(NewStore("relative/profiles").error().Text(), "profile_store_path_required");
  ScopedTempDir temp;
  // Neither "a" nor "b" exists yet, so both levels have to be created.
  ASSERT_TRUE(NewStore(temp.path() / "a" / "b").has_value());
  EXPECT_TRUE(fsys::is_directory(temp.path() / "a" / "b"));
}

}  // namespace
}  // namespace vantora::profile
