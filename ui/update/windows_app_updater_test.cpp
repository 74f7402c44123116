// The Windows installer download and launch against a loopback HTTPS backend under both backend
// domains: real streamed bodies, real digests, PE images signed with osslsigncode, and the
// publisher check and the elevated launch run through the stand-in Windows PowerShell of a
// private machine.
#include "ui/update/windows_app_updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/winsign/signing.h"
#include "client/runtime/platform/filesec/file_security.h"
#include "client/runtime/platform/filesec/sddl.h"
#include "client/runtime/platform/folders/known_folders.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/machine/store.h"
#include "client/runtime/platform/systools/systools.h"
#include "client/runtime/update/test_support.h"
#include "testing/pesign/pe_image.h"
#include "testing/support/root.h"
#include "testing/support/scoped_env.h"
#include "ui/testing/backend_test_support.h"
#include "ui/update/semver.h"

namespace vantora::ui::update {
namespace {

namespace stdfs = std::filesystem;
using support::DomainFallbackManager;
using vantora::testing::Reply;

constexpr char kInstallerPath[] = "/client/windows/setup.exe";

// Holds what the updater's functions read and write: the clock value, the folder for downloads,
// the answer of the fake launcher and the list of its launches. The updaters capture the fixture
// by pointer, so they must not outlive the test.
class WindowsAppUpdaterTest : public support::testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    ASSERT_TRUE(platform::InstallSystemTools(VANTORA_SYSTOOLS_PROGRAM));
  }

  // The default pin has the form of a digest but belongs to no signer made here; it suits tests
  // that never get as far as comparing publishers.
  WindowsAppUpdater Updater(std::string pin = std::string(64, 'a')) {
    return WindowsAppUpdater(Options(std::move(pin)));
  }
  // The updater's options: the test's clock, folders and backend, the publisher check with `pin`
  // through the stand-in, and a launcher that only records the launch.
  WindowsAppUpdater::Options Options(std::string pin) {
    // signedClient, installerPin and legacyEndpointUrl stay unset. An updater with these options
    // can download and install, but checkUpdate would call an empty function.
    WindowsAppUpdater::Options options;
    options.currentVersion = "0.11.2";
    // Reads now_ at each call, so a test that changes it moves the time of an updater that already
    // exists.
    options.clock = [this] { return now_; };
    options.tempFolder = temp_.path();
    // Bounds that a loaded machine streaming the 128 MiB body cannot run out.
    options.transport = {.trusted_ca_pem = ca_pem_,
                         .connect_port = server_->port(),
                         .head_timeout = std::chrono::minutes(10),
                         .stall_timeout = std::chrono::minutes(10)};
    options.publisherVerifier = [verifier = WindowsAuthenticodeVerifier(pin)](const stdfs::path& file) {
      return verifier.verifyDetailed(Context::Background(), file);
    };
    // Stands in for the elevated launch: it notes the path and digest it was given and answers
    // with whatever launch_exit_ and launch_err_ hold at that moment.
    options.launcher = [this](const Context&, const stdfs::path& installer, const std::string& sha) {
      launches_.push_back({installer, sha});
      return Result<WindowsAppUpdater::LaunchOutcome>(WindowsAppUpdater::LaunchOutcome{launch_exit_, launch_err_});
    };
    return options;
  }
  // Describes `body` truthfully: the digest is computed from it, and the expiry lies 24 hours
  // ahead, which makes installInstaller run the publisher check. Without `size` there is no
  // manifest size to compare.
  UpdateInfo Info(const std::string& body, std::optional<int64_t> size = std::nullopt) const {
    // 1.2.4 is above the updater's 0.11.2, so the newer-version check before a launch passes.
    return UpdateInfo("1.2.4", "https://" + DomainFallbackManager::primaryDomain().toStdString() + kInstallerPath,
                      Sha256Digest::compute(body), size, now_ + std::chrono::hours(24));
  }
  // Counts attempt folders to show that a failure left none. With the error_code form a cache
  // folder that was never made counts as 0 and does not throw.
  size_t Attempts() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(temp_.path() / kWindowsCacheFolder, ec)) {
      n += entry.path().filename().string().starts_with("attempt-") ? 1 : 0;
    }
    return n;
  }
  // One entry for each request for the installer, so its size tells how often it was downloaded.
  std::vector<std::string> Installers() const {
    std::vector<std::string> paths;
    for (const auto& r : server_->RequestsTo(kInstallerPath)) paths.push_back(r.path);
    return paths;
  }

  // A fixed moment; expiries are given relative to it, so the results do not depend on the
  // machine's clock.
  WallTime now_ = WallTime(std::chrono::seconds(1'790'000'000));
  fs::TestTempDir temp_;
  // Keeps keys and signed images apart from temp_, in which the updater makes its cache folder.
  fs::TestTempDir signers_;
  std::vector<std::pair<stdfs::path, std::string>> launches_;
  int launch_exit_ = 0;
  std::string launch_err_;
};

TEST_F(WindowsAppUpdaterTest, ADownloadIsStreamedCheckedAndRecorded) {
  // 3145733 bytes: enough to stream, and the five extra bytes keep it off a round size while the
  // text still rounds to 3.0.
  const std::string body(3 * 1024 * 1024 + 5, 'x');
  server_->Handle("GET", kInstallerPath, Reply::Text(200, body, "application/octet-stream"));
  WindowsAppUpdater updater = Updater();
  std::vector<WindowsUpdateProgress> seen;
  auto file = updater.downloadInstaller(Context::Background(), Info(body, body.size()),
                                        [&](const WindowsUpdateProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(file) << file.error().toString();
  EXPECT_EQ(file->filename(), "setup.exe");
  EXPECT_EQ(fs::TestTempDir::Read(*file), body);
  EXPECT_TRUE(updater.isInstallerVerified(*file));
  // At least one report while streaming and the final one after the checks.
  ASSERT_GE(seen.size(), 2u);
  // The last report is left out of the loop, because it alone may reach 1.0.
  for (size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LE(seen[i].fraction, 0.99);
  EXPECT_EQ(seen.back().fraction, 1.0);
  EXPECT_EQ(seen.back().receivedBytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(seen.back().receivedFormatted(), "3.0 МБ / 3.0 МБ");
  const auto request = server_->Requests().at(0);
  EXPECT_EQ(request.Header("User-Agent"), "Vantora-Windows-Updater/0.11.2");
  EXPECT_EQ(request.Header("Accept"), "application/octet-stream");
}

// With neither an announced length nor a manifest size, the running count in the body sink is the
// only thing that can stop this download.
TEST_F(WindowsAppUpdaterTest, AnUnannouncedBodyBeyond128MiBIsCutAndItsAttemptRemoved) {
  // One byte over the limit, 134217729 in all, so the refusal falls on the very last piece.
  const std::string body(static_cast<size_t>(kMaxInstallerBytes) + 1, 'z');
  server_->Handle("GET", kInstallerPath, Reply::Text(200, body, "application/octet-stream").WithoutLength());
  WindowsAppUpdater updater = Updater();
  int64_t last_total = 0;
  auto file = updater.downloadInstaller(Context::Background(), Info(body),
                                        [&](const WindowsUpdateProgress& p) {
                                          EXPECT_EQ(p.fraction, 0.0);  // no length: no share
                                          last_total = p.totalBytes;
                                        });
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().code, "INSTALLER_TOO_LARGE");
  EXPECT_EQ(file.error().message, "Установщик превышает допустимый размер");
  // last_total starts at 0, so -1 also proves that the progress callback ran before the cut.
  EXPECT_EQ(last_total, -1);
  EXPECT_EQ(Attempts(), 0u);
}

// Each row changes one thing in an otherwise valid download. The first five are refused because of
// the answer or its bytes, the last three because of the description, before a request is sent.
TEST_F(WindowsAppUpdaterTest, RefusedAnswersAndDescriptions) {
  const std::string body = "installer bytes";
  struct Case {
    const char* name;
    Reply reply;
    std::function<UpdateInfo()> info;
    std::string code;
    std::string message;
  };
  const std::string primary = DomainFallbackManager::primaryDomain().toStdString();
  // The "announced too large" row sends 15 bytes but claims 134217729, so only the head can refuse
  // it. In "announced size differs" the manifest says 99 against those 15. In "empty" the digest
  // of no bytes matches, so the zero-length check has to catch it. A nullopt given to copyWith
  // leaves that field as it was, as the "short digest" row shows by getting past the URL checks.
  const Case cases[] = {
      {"redirect", Reply::Redirect(302, "https://" + primary + "/elsewhere.exe"), [&] { return Info(body); },
       "HTTP_302", "Сервер вернул код 302"},
      {"announced too large", Reply::Text(200, body).WithHeader("Content-Length", "134217729"),
       [&] { return Info(body); }, "INSTALLER_TOO_LARGE", "Установщик превышает допустимый размер"},
      {"announced size differs", Reply::Text(200, body), [&] { return Info(body, 99); },
       "INSTALLER_SIZE_MISMATCH", "Размер установщика не совпадает с подписанным манифестом"},
      {"empty", Reply::Text(200, ""), [&] { return Info(""); }, "EMPTY_INSTALLER", "Пустой установщик"},
      {"other bytes", Reply::Text(200, body + "!"), [&] { return Info(body); }, "HASH_MISMATCH",
       "Контрольная сумма SHA-256 не совпадает"},
      {"plain http", Reply::Text(200, body),
       [&] { return Info(body).copyWith({.url = "http://" + primary + "/a", .sha256 = std::nullopt, .size = std::nullopt, .changes = std::nullopt}); },
       "INSECURE_URL", "URL установщика должен использовать HTTPS, получено: http"},
      {"foreign host", Reply::Text(200, body),
       [&] { return Info(body).copyWith({.url = "https://evil.example/a", .sha256 = std::nullopt, .size = std::nullopt, .changes = std::nullopt}); },
       "UNTRUSTED_HOST", "URL установщика указывает на запрещённый хост: evil.example"},
      {"short digest", Reply::Text(200, body),
       [&] { return Info(body).copyWith({.url = std::nullopt, .sha256 = std::string(63, 'a'), .size = std::nullopt, .changes = std::nullopt}); },
       "SHA256_INVALID", "Некорректный SHA-256"},
  };
  for (const Case& c : cases) {
    // Sets the route's reply for this case, and a new updater starts with no records, so no row
    // depends on the one before it.
    server_->Handle("GET", kInstallerPath, c.reply);
    WindowsAppUpdater updater = Updater();
    // The null callback also covers a download without progress reports.
    auto file = updater.downloadInstaller(Context::Background(), c.info(), nullptr);
    ASSERT_FALSE(file) << c.name;
    EXPECT_EQ(file.error().code, c.code) << c.name;
    EXPECT_EQ(file.error().message, c.message) << c.name;
    // Holds for both kinds of refusal: one made early never creates a folder, one made later has
    // to remove it.
    EXPECT_EQ(Attempts(), 0u) << c.name;
  }
  // The 302 must be reported as it is; a followed redirect would show up here as a request.
  for (const auto& request : server_->Requests()) EXPECT_NE(request.path, "/elsewhere.exe");
}

// Takes one description from each side of the 24-hour grace, on the same updater and route.
TEST_F(WindowsAppUpdaterTest, ExpiryAllowsOneDayOfGraceAndFailsBeforeAnyRequest) {
  const std::string body = "installer";
  server_->Handle("GET", kInstallerPath, Reply::Text(200, body));
  WindowsAppUpdater updater = Updater();
  // Expired 25 hours ago, which is one hour beyond the grace.
  UpdateInfo expired("1.2.4", Info(body).url(), Sha256Digest::compute(body), std::nullopt,
                     now_ - std::chrono::hours(25));
  auto refused = updater.downloadInstaller(Context::Background(), expired, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "MANIFEST_EXPIRED");
  // The refusal must come before the network is used, not after a wasted download.
  EXPECT_TRUE(server_->Requests().empty());
  // Expired 23 hours ago: later than now minus 24 hours, so it passes the check at the start and
  // the one at the end.
  UpdateInfo graced("1.2.4", Info(body).url(), Sha256Digest::compute(body), std::nullopt,
                    now_ - std::chrono::hours(23));
  EXPECT_TRUE(updater.downloadInstaller(Context::Background(), graced, nullptr));
}

// Follows one installer through a tampered file, a fresh download, a launch and a second launch of
// the same file.
TEST_F(WindowsAppUpdaterTest, AByteChangedAfterTheDownloadForcesANewOne) {
  if (!vantora::testing::HaveOsslsigncode()) GTEST_SKIP() << "osslsigncode is not installed";
  Result<winsign::Signer> publisher = winsign::MakeSelfSignedSigner(signers_.path(), "publisher");
  ASSERT_TRUE(publisher);
  ASSERT_TRUE(vantora::testing::WriteSignedImage(signers_ / "setup.exe", *publisher));
  const std::string body = fs::TestTempDir::Read(signers_ / "setup.exe");
  server_->Handle("GET", kInstallerPath, Reply::Text(200, body));
  // The pin is the certificate that signed this image, so the publisher check can pass once the
  // bytes are intact.
  WindowsAppUpdater updater = Updater(publisher->cert_sha256);
  auto file = updater.downloadInstaller(Context::Background(), Info(body), nullptr);
  ASSERT_TRUE(file) << file.error().toString();
  std::string changed = body;
  // Flips one bit in the middle. The length stays the same, so only the digest can tell the
  // difference.
  changed[changed.size() / 2] ^= 0x01;
  fs::TestTempDir::Write(*file, changed);
  auto launched = updater.installInstaller(Context::Background(), *file);
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().code, "HASH_MISMATCH");
  EXPECT_EQ(launched.error().message, "Установщик изменён после загрузки; скачайте повторно");
  // The record is gone, so putting the old bytes back would not help; a new download is needed.
  EXPECT_FALSE(updater.isInstallerVerified(*file));
  EXPECT_TRUE(launches_.empty());

  // The retry downloads again, and the intact installer of the pinned publisher launches once.
  auto again = updater.downloadInstaller(Context::Background(), Info(body), nullptr);
  ASSERT_TRUE(again);
  // The route was asked twice: the retry did not reuse the earlier file.
  EXPECT_EQ(Installers().size(), 2u);
  std::vector<bool> phases;
  updater.setOnPublisherVerification([&](bool on) { phases.push_back(on); });
  auto ok = updater.installInstaller(Context::Background(), *again);
  ASSERT_TRUE(ok) << ok.error().toString();
  EXPECT_TRUE(*ok);
  // One publisher check gives exactly one true and one false, in that order.
  EXPECT_EQ(phases, (std::vector<bool>{true, false}));
  ASSERT_EQ(launches_.size(), 1u);
  // The launcher gets the digest of the description, here that of the untouched body.
  EXPECT_EQ(launches_[0].second, Sha256Digest::compute(body));
  // A successful launch uses up the record, so the same path is refused at the first lookup,
  // although its file was never removed by the updater.
  auto twice = updater.installInstaller(Context::Background(), *again);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().code, "UNVERIFIED_INSTALLER");
  EXPECT_EQ(twice.error().message, "Установщик не прошёл проверенную загрузку");
}

// Both images download without complaint, since their digests match their descriptions. What stops
// them is the publisher check, and the reason tells a wrong signer from a missing signature.
TEST_F(WindowsAppUpdaterTest, PublisherChecksGiveTheirReasons) {
  if (!vantora::testing::HaveOsslsigncode()) GTEST_SKIP() << "osslsigncode is not installed";
  Result<winsign::Signer> pinned = winsign::MakeSelfSignedSigner(signers_.path(), "pinned");
  Result<winsign::Signer> other = winsign::MakeSelfSignedSigner(signers_.path(), "other");
  ASSERT_TRUE(pinned && other);
  ASSERT_TRUE(vantora::testing::WriteSignedImage(signers_ / "other.exe", *other));
  fs::TestTempDir::Write(signers_ / "unsigned.exe", vantora::testing::MinimalPeImage());
  struct Case {
    stdfs::path image;
    std::string reason;
  };
  for (const Case& c : {Case{signers_ / "other.exe", "pin_mismatch"},
                        Case{signers_ / "unsigned.exe", "not_authenticode"}}) {
    const std::string body = fs::TestTempDir::Read(c.image);
    server_->Handle("GET", kInstallerPath, Reply::Text(200, body));
    // The pin belongs to a third image-free signer, so neither of the two files can match it.
    WindowsAppUpdater updater = Updater(pinned->cert_sha256);
    auto file = updater.downloadInstaller(Context::Background(), Info(body), nullptr);
    ASSERT_TRUE(file) << file.error().toString();
    auto launched = updater.installInstaller(Context::Background(), *file);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().code, "PUBLISHER_UNTRUSTED");
    EXPECT_EQ(launched.error().message,
              "Не удалось подтвердить цифровую подпись издателя установщика Vantora");
    ASSERT_TRUE(launched.error().publisherResult);
    EXPECT_EQ(launched.error().publisherResult->reason, c.reason);
    EXPECT_EQ(launched.error().publisherResult->exitCode, 1);
    // A publisher refusal drops the record, so the file cannot be tried again without a new
    // download.
    EXPECT_FALSE(updater.isInstallerVerified(*file));
  }
  EXPECT_TRUE(launches_.empty());
  // A pin that is not a digest is refused as input, apart from a proper pin that does not match.
  WindowsAuthenticodeVerifier bad_pin("not a digest");
  EXPECT_EQ(bad_pin.verifyDetailed(Context::Background(), signers_ / "other.exe").reason, "invalid_input");
  WindowsAuthenticodeVerifier verifier(pinned->cert_sha256);
  // The explicit length keeps the zero byte inside the string; without it the path would end after
  // "a".
  EXPECT_EQ(verifier.verifyDetailed(Context::Background(), std::string("a\0b", 3)).reason, "invalid_input");
}

// Three launches of one download, with the answers 1223, 1 and 0, show that only success uses up
// the record.
TEST_F(WindowsAppUpdaterTest, ADeclinedPromptKeepsTheRecordForARetry) {
  const std::string body = "installer";
  server_->Handle("GET", kInstallerPath, Reply::Text(200, body));
  WindowsAppUpdater updater = Updater();
  // A legacy description (no expiry) skips the publisher check.
  UpdateInfo legacy("1.2.4", Info(body).url(), Sha256Digest::compute(body));
  auto file = updater.downloadInstaller(Context::Background(), legacy, nullptr);
  ASSERT_TRUE(file);
  // The code alone marks a cancelled prompt here; launch_err_ is still empty.
  launch_exit_ = 1223;
  auto cancelled = updater.installInstaller(Context::Background(), *file);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, "INSTALL_CANCELLED");
  EXPECT_EQ(cancelled.error().message, "Запуск установщика отменён пользователем");
  EXPECT_TRUE(updater.isInstallerVerified(*file));
  launch_exit_ = 1;
  // The blanks and the line end must be trimmed before the text is joined to the message, which
  // then ends in ": boom".
  launch_err_ = "  boom \r\n";
  auto failed = updater.installInstaller(Context::Background(), *file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "INSTALL_FAILED");
  EXPECT_EQ(failed.error().message, "Не удалось запустить установщик: boom");
  launch_exit_ = 0;
  EXPECT_TRUE(updater.installInstaller(Context::Background(), *file));
  // All three calls reached the launcher from a single download.
  EXPECT_EQ(launches_.size(), 3u);
  EXPECT_FALSE(updater.isInstallerVerified(*file));
  // This path was never downloaded, and no such file was made either. The code shows that the
  // record is looked up before the disk.
  auto unknown = updater.installInstaller(Context::Background(), temp_ / "nothing.exe");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "UNVERIFIED_INSTALLER");
}

// The installer launch as the program makes it, with nothing swapped out: the publisher check,
// the launcher and the elevated script it starts run through the stand-in Windows PowerShell of
// the private machine (the elevation prompt answered from its dialogs table), and the installer
// is run by the machine's image runner (the test double, which writes down how it was started).
// Needs root: the elevated script's administrator.
class InstallerLaunchTest : public WindowsAppUpdaterTest {
 protected:
  // The order matters: the base class sets up the backend and the system tools, then the tests
  // that cannot run here are skipped, and only then is the private machine filled.
  void SetUp() override {
    WindowsAppUpdaterTest::SetUp();
    VANTORA_REQUIRE_ROOT();
    if (!vantora::testing::HaveOsslsigncode()) {
      GTEST_SKIP() << "osslsigncode is not installed (scripts/setup installs it)";
    }
    stdfs::copy_file(VANTORA_IMAGE_RUNNER_DOUBLE, platform::SystemFolder() / "image-runner",
                     stdfs::copy_options::overwrite_existing);
    // Opens the folder to accounts other than its owner, so processes running under another
    // account can enter it.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    stdfs::create_directories(ProgramData());
    // Points ProgramData into the test's own folder, so the elevated script stages there and not
    // in a shared place.
    program_data_.emplace("ProgramData", ProgramData().string());
    Result<winsign::Signer> publisher = winsign::MakeSelfSignedSigner(dir_.path(), "publisher");
    Result<winsign::Signer> other = winsign::MakeSelfSignedSigner(dir_.path(), "other");
    ASSERT_TRUE(publisher && other);
    publisher_ = *publisher;
    other_ = *other;
  }

  stdfs::path ProgramData() const { return dir_.path() / "ProgramData"; }
  // Tests both prepare this folder in a bad state and look into it afterwards, so the path has to
  // equal the one the elevated script uses.
  stdfs::path Staging() const { return ProgramData() / "Vantora" / "UpdateStaging"; }
  // Written when the installer is run, so its mere existence shows whether that happened.
  stdfs::path Record() const { return dir_.path() / "installer.record"; }

  // The user's answer to the elevation prompt; none: nobody accepts it.
  void Answer(const char* answer) {
    ASSERT_TRUE(platform::WriteTable(platform::MachinePath("dialogs.json"), {{"elevation", answer}}));
  }

  // Publishes an installer signed by the publisher that ends with `exit_code`; its bytes.
  std::string PublishSigned(int exit_code = 0) {
    // Lines for the image runner double, carried inside the image: where to write the start record
    // and which code to end with.
    const std::string instructions =
        "\nrecord=" + Record().string() + "\nexit=" + std::to_string(exit_code) + "\n";
    Status s = vantora::testing::WriteSignedImage(dir_ / "published.exe", publisher_, instructions);
    // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that gives
    // back a value.
    EXPECT_TRUE(s) << s.error().Text();
    const std::string body = fs::TestTempDir::Read(dir_ / "published.exe");
    server_->Handle("GET", kInstallerPath, Reply::Text(200, body));
    return body;
  }

  // The program's updater with this test's pins; its launch is the program's own.
  WindowsAppUpdater OwnLaunch(const std::string& installer_pin) {
    // There are two pins. The publisher check in this process always gets the real signer, while
    // installer_pin goes to the elevated script alone, so a test can pass the first check and fail
    // the second.
    WindowsAppUpdater::Options options = Options(publisher_.cert_sha256);
    // With no launcher set, installInstaller uses RunLauncher and the real script.
    options.launcher = nullptr;
    options.installerPin = installer_pin;
    return WindowsAppUpdater(std::move(options));
  }

  // A verified download of `body`, offered by a signed manifest.
  stdfs::path Download(WindowsAppUpdater& updater, const std::string& body) {
    // Info gives an expiry, so the publisher check is part of each launch in these tests.
    auto file = updater.downloadInstaller(Context::Background(), Info(body, body.size()), nullptr);
    EXPECT_TRUE(file) << file.error().toString();
    // After a failure the path is empty, and the install that follows is refused for want of a
    // record.
    return file ? *file : stdfs::path();
  }

  // A staging folder that does not exist gives an empty list, just like one that was cleared.
  std::vector<std::string> StagingEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : stdfs::directory_iterator(Staging(), ec)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The reason for a refusal by the elevated script appears only here, since the program's error
  // does not carry it. Tests also print it when a launch fails unexpectedly.
  std::string ElevatedLog() const {
    return fs::TestTempDir::Read(platform::MachinePath("tools/elevated.log"));
  }

  fs::TestTempDir dir_;
  // Declared after dir_, so it is destroyed first and the variable is restored before the folder
  // it names is removed.
  std::optional<vantora::testing::ScopedEnv> program_data_;
  winsign::Signer publisher_;
  winsign::Signer other_;
};

TEST_F(InstallerLaunchTest, AnAcceptedPromptStagesChecksAndRunsTheInstallerSilently) {
  const std::string body = PublishSigned();
  Answer("accept");
  WindowsAppUpdater updater = OwnLaunch(publisher_.cert_sha256);
  const stdfs::path file = Download(updater, body);
  auto launched = updater.installInstaller(Context::Background(), file);
  // The elevated log is added to the failure text, because the error alone would say only that the
  // launch failed.
  ASSERT_TRUE(launched) << launched.error().toString() << "\n" << ElevatedLog();
  EXPECT_TRUE(*launched);
  EXPECT_FALSE(updater.isInstallerVerified(file));

  // Run as the copy in a subfolder of the staging folder named by a GUID, with the silent switches.
  const vantora::update::testing::StartRecord started =
      vantora::update::testing::ReadStartRecord(Record());
  // The program's own path and the four switches.
  ASSERT_EQ(started.argv.size(), 5u);
  const stdfs::path copy = started.argv[0];
  EXPECT_EQ(copy.filename(), "vantora-vuru-setup.exe");
  // The copy lies two levels down: the staging folder, then a subfolder made for this launch.
  EXPECT_EQ(copy.parent_path().parent_path(), Staging());
  // A GUID written without hyphens or braces has 32 digits.
  EXPECT_EQ(copy.parent_path().filename().string().size(), 32u);
  EXPECT_EQ((std::vector<std::string>(started.argv.begin() + 1, started.argv.end())),
            (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART", "/SP-"}));

  // The subfolder is gone; the staging folder stays, for the system and administrators alone.
  EXPECT_TRUE(StagingEntries().empty());
  Result<platform::SecurityDescriptor> secured = platform::ReadSecurity(Staging());
  ASSERT_TRUE(secured) << secured.error().Text();
  ASSERT_TRUE(secured->dacl);
  // Protected means that nothing is inherited from ProgramData, whose entries could otherwise let
  // other accounts in.
  EXPECT_TRUE(secured->dacl->is_protected);
  // The text is cut at "D:" to leave out owner and group. P marks the protected list; each entry
  // grants full access (FA) that files and subfolders inherit (OICI), one to the system (SY) and
  // one to the administrators (BA).
  EXPECT_EQ(platform::FormatSddl(*secured).substr(platform::FormatSddl(*secured).find("D:")),
            "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");

  // The publisher check, the launcher and the elevated script, each through Windows PowerShell.
  Result<std::vector<platform::LaunchRecord>> launches = platform::ReadLaunchRecords();
  ASSERT_TRUE(launches);
  std::vector<std::string> shells;
  for (const platform::LaunchRecord& r : *launches) {
    // The fourth argument is the switch that tells how the script is passed. A shorter call gives
    // an empty entry, so the comparison fails and does not read past the end.
    if (r.tool == "powershell") shells.push_back(r.args.size() > 3 ? r.args[3] : "");
  }
  EXPECT_EQ(shells, (std::vector<std::string>{"-Command", "-Command", "-EncodedCommand"}));
}

// No answer is written before the first launch, which counts as a declined prompt.
TEST_F(InstallerLaunchTest, ADeclinedPromptKeepsTheDownloadAndTheRetryLaunchesIt) {
  const std::string body = PublishSigned();
  WindowsAppUpdater updater = OwnLaunch(publisher_.cert_sha256);
  const stdfs::path file = Download(updater, body);
  auto declined = updater.installInstaller(Context::Background(), file);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().code, "INSTALL_CANCELLED");
  EXPECT_EQ(declined.error().message, "Запуск установщика отменён пользователем");
  EXPECT_TRUE(updater.isInstallerVerified(file));
  // The installer must not have run, not even as far as its start record.
  EXPECT_FALSE(stdfs::exists(Record()));

  Answer("accept");
  // The same updater and the same path, with no download in between, so this relies on the record
  // being put back.
  auto retried = updater.installInstaller(Context::Background(), file);
  ASSERT_TRUE(retried) << retried.error().toString() << "\n" << ElevatedLog();
  EXPECT_TRUE(stdfs::exists(Record()));
}

// What the elevated script refuses, and an installer that fails, end in the plain message: the
// elevated process's own words do not reach the program. The download stays for a retry, and
// nothing is left in the staging folder or beside it.
TEST_F(InstallerLaunchTest, RefusalsOfTheElevatedScriptAndAFailedInstallerAreInstallFailed) {
  // The target of the link in the third case. It must stay empty, or the script followed the link
  // and wrote outside the staging folder.
  const stdfs::path elsewhere = dir_.path() / "elsewhere";
  struct Case {
    const char* name;
    int exit_code;
    std::function<void()> prepare;
    std::string pin;  // empty: the publisher's
  };
  // The first case runs the installer and gets exit code 3. The other three must be stopped by the
  // elevated script before it runs anything, although the publisher check in this process passes.
  const std::vector<Case> cases = {
      {"the installer fails", 3, [] {}, ""},
      {"another signer pinned in the script", 0, [] {}, other_.cert_sha256},
      {"the staging folder is a link", 0,
       [&] {
         stdfs::create_directories(elsewhere);
         stdfs::create_directories(Staging().parent_path());
         stdfs::create_symlink(elsewhere, Staging());
       },
       ""},
      {"the staging folder is another account's", 0,
       [&] {
         stdfs::create_directories(Staging());
         // Any account other than root will do; giving the folder away is one more step that needs
         // root.
         ASSERT_EQ(::chown(Staging().c_str(), 4242, 4242), 0);
         ASSERT_EQ(::chmod(Staging().c_str(), 0777), 0);
       },
       ""},
  };
  Answer("accept");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous case prepared. remove_all deletes a link itself and not what it
    // points to, so `elsewhere` can still be inspected.
    stdfs::remove_all(ProgramData() / "Vantora", ec);
    stdfs::remove(Record(), ec);
    // A fatal assertion inside the lambda leaves only the lambda, so the failure is checked here
    // to stop the test.
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    const std::string body = PublishSigned(c.exit_code);
    WindowsAppUpdater updater = OwnLaunch(c.pin.empty() ? publisher_.cert_sha256 : c.pin);
    const stdfs::path file = Download(updater, body);
    auto launched = updater.installInstaller(Context::Background(), file);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error().code, "INSTALL_FAILED");
    // The exact text matters: without a colon and a tail, it shows that no error output came back
    // from the launcher.
    EXPECT_EQ(launched.error().message, "Не удалось запустить установщик");
    EXPECT_TRUE(updater.isInstallerVerified(file));
    // Only the first case has a non-zero exit_code, and it is the only one in which the installer
    // starts.
    EXPECT_EQ(stdfs::exists(Record()), c.exit_code != 0);
    // is_empty gives false for a missing folder, so the cases before the link was made need the
    // second half.
    EXPECT_TRUE(stdfs::is_empty(elsewhere, ec) || !stdfs::exists(elsewhere));
    // lstat does not follow a link, so the check below applies only to a real folder owned by
    // root. A link or another account's folder is not looked into.
    struct stat st {};
    if (::lstat(Staging().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
      EXPECT_TRUE(StagingEntries().empty());
    }
  }
  // Read after the loop, since the log holds the lines of all cases. It ties two of the refusals
  // to their own reasons, which the shared INSTALL_FAILED code cannot tell apart.
  EXPECT_NE(ElevatedLog().find("STAGING_REPARSE_POINT"), std::string::npos) << ElevatedLog();
  EXPECT_NE(ElevatedLog().find("SIGNATURE_MISMATCH"), std::string::npos) << ElevatedLog();
}

}  // namespace
}  // namespace vantora::ui::update
