/*
 * Exercises module loading against real files placed in the test program's own folder and against
 * the C library already in the process. Most refusals are checked by planting a file through
 * BesideProgram, asking LoadBesideProgram for its base name and comparing the Windows code that
 * CodeOf extracts. Planted files must sit beside the executable because the loader looks nowhere
 * else, so the tests need write access to that folder.
 */
#include "client/runtime/platform/module/program_module.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "client/runtime/platform/folders/known_folders.h"
#include "testing/identity/identity_test_support.h"
#include "testing/support/root.h"

namespace vantora::platform {
namespace {

// Built by this folder's CMake beside the test program.
constexpr std::string_view kTestModule = "vantora-module-testlib";

std::filesystem::path ProgramFolder() { return SelfExecutablePath().value().parent_path(); }

// Success becomes 0, so one comparison covers both the outcome and the code.
uint32_t CodeOf(const Result<ProgramModule>& loaded) {
  return loaded ? 0 : loaded.error().WinCode().value_or(0);
}

// A file of the test's own beside the program, gone when the test ends.
class BesideProgram {
 public:
  // The process id keeps test programs running at the same time from colliding, and the tag does
  // so for files within one process.
  explicit BesideProgram(std::string tag)
      : base_("vantora-module-test-" + std::to_string(::getpid()) + "-" + std::move(tag)),
        path_(ProgramFolder() / (base_ + ".so")) {}
  // The error_code overload keeps a failed removal from throwing out of the destructor. remove_all
  // also copes with a planted folder or a file that was never made, and removes a link without
  // touching its target.
  ~BesideProgram() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& base() const { return base_; }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path Module() const {
    return ProgramFolder() / (std::string(kTestModule) + ".so");
  }
  // The mode is set by chmod after the copy, so neither the umask nor the source's mode decides
  // it. The assertion returns from this helper only, not from the calling test.
  void CopyModule(mode_t mode) const {
    std::filesystem::copy_file(Module(), path_);
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }

 private:
  // Must stay declared before path_, whose initializer reads it.
  std::string base_;
  std::filesystem::path path_;
};

TEST(ProgramModuleTest, LoadsAModuleBesideTheProgramAndFindsItsFunctions) {
  Result<ProgramModule> loaded = ProgramModule::LoadBesideProgram(kTestModule);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  Result<void*> answer = loaded->Function("VantoraModuleTestAnswer");
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(reinterpret_cast<int (*)()>(*answer)(), 42);
  EXPECT_EQ(loaded->Function("VantoraModuleTestMissing").error().WinCode(), kWinProcNotFound);

  // The same copy helper with an acceptable mode must load, which shows that the refusals in the
  // later tests come from the mode or owner and not from copying.
  BesideProgram copy("owned");
  copy.CopyModule(0644);
  EXPECT_EQ(CodeOf(ProgramModule::LoadBesideProgram(copy.base())), 0u);
}

TEST(ProgramModuleTest, SystemLibrariesLoadByFileNameOnly) {
  // The C library every program here is linked with.
  Result<ProgramModule> libc = ProgramModule::LoadSystemLibrary("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().Text();
  Result<void*> getpid_address = libc->Function("getpid");
  ASSERT_TRUE(getpid_address) << getpid_address.error().Text();
  EXPECT_EQ(reinterpret_cast<pid_t (*)()>(*getpid_address)(), ::getpid());

  // The first entry may well name an existing library, so 87 shows that the slash alone rules it
  // out before the loader is asked.
  for (std::string_view path : {"/usr/lib/x86_64-linux-gnu/libc.so.6", "./libc.so.6", "", ".."}) {
    EXPECT_EQ(CodeOf(ProgramModule::LoadSystemLibrary(path)), 87u) << path;
  }
  EXPECT_EQ(CodeOf(ProgramModule::LoadSystemLibrary("libvantora-no-such-library.so.1")),
            kWinModuleNotFound);
}

// The size test must come first: a 4-character text with a 10-character ending would wrap the
// unsigned subtraction to a huge position, and compare would throw.
bool EndsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The added slash makes the whole file name match: "/lib/libutil.so.1" counts for "libutil.so.1",
// "/lib/xlibutil.so.1" does not.
bool Lists(const std::vector<std::string>& files, std::string_view name) {
  return std::any_of(files.begin(), files.end(),
                     [&](const std::string& f) { return EndsWith(f, "/" + std::string(name)); });
}

// The linked libraries come first, a library loaded since comes after them, and the program's
// own file is never listed.
TEST(ProgramModuleTest, LoadedFilesListTheLinkedLibrariesThenThoseLoadedSince) {
  // A stub of the C library's that nothing here is linked with.
  constexpr std::string_view kLater = "libutil.so.1";
  const std::vector<std::string> before = ProgramModule::LoadedFiles();
  EXPECT_TRUE(Lists(before, "libc.so.6"));
  // Loading a library that is already present adds no entry, so the count below would not grow.
  ASSERT_FALSE(Lists(before, kLater)) << "the test program is linked with " << kLater;
  const std::string program = SelfExecutablePath().value().native();
  EXPECT_EQ(std::count(before.begin(), before.end(), program), 0);

  ASSERT_TRUE(ProgramModule::LoadSystemLibrary(kLater));
  const std::vector<std::string> after = ProgramModule::LoadedFiles();
  // Exactly one more entry also relies on the new library needing nothing that is not loaded yet.
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
  EXPECT_TRUE(EndsWith(after.back(), "/" + std::string(kLater))) << after.back();
}

TEST(ProgramModuleTest, OnlyAFileBesideTheProgramThatNobodyElseMayWriteIsLoaded) {
  struct Case {
    std::string tag;
    // Runs after BesideProgram has chosen a free name and before the load; whatever it creates
    // goes when the loop's object is destroyed.
    std::function<void(const BesideProgram&)> plant;
    uint32_t code;
  };
  // The link points at the module that loads elsewhere, so only its being a link can refuse it.
  // The folder and the FIFO do open read-only and are turned away by the regular-file check, hence
  // 5; 0646 leaves 0002 of the masked write bits.
  const std::vector<Case> cases = {
      {"group-writable", [](const BesideProgram& f) { f.CopyModule(0664); }, 5},
      {"world-writable", [](const BesideProgram& f) { f.CopyModule(0646); }, 5},
      {"link",
       [](const BesideProgram& f) { std::filesystem::create_symlink(f.Module(), f.path()); }, 1920},
      {"folder", [](const BesideProgram& f) { std::filesystem::create_directory(f.path()); }, 5},
      {"fifo", [](const BesideProgram& f) { ASSERT_EQ(::mkfifo(f.path().c_str(), 0644), 0); }, 5},
      {"missing", [](const BesideProgram&) {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    BesideProgram file(c.tag);
    c.plant(file);
    EXPECT_EQ(CodeOf(ProgramModule::LoadBesideProgram(file.base())), c.code);
  }
  for (std::string_view name : {"", ".", "..", "../vantora-module-testlib", "a/b"}) {
    EXPECT_EQ(CodeOf(ProgramModule::LoadBesideProgram(name)), 87u) << name;
  }
}

// Giving a file to another user takes root. Mode 0644 passes the write check, so the owner alone
// decides; the test account must therefore be neither root nor the owner of the test program.
TEST(ProgramModuleTest, AModuleOfAnotherAccountIsNotLoaded) {
  VANTORA_REQUIRE_ROOT();
  Result<testing::Account> other = testing::EnsureTestAccount();
  ASSERT_TRUE(other) << other.error().Text();
  BesideProgram planted("other-owner");
  planted.CopyModule(0644);
  ASSERT_EQ(::chown(planted.path().c_str(), other->uid, other->gid), 0);
  EXPECT_EQ(CodeOf(ProgramModule::LoadBesideProgram(planted.base())), 5u);
}

}  // namespace
}  // namespace vantora::platform
