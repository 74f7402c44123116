// The Android support report against the Android host's side of the control channel (device
// details, service log, the archive it packs) and a loopback HTTPS backend under both backend
// domains: what the report holds and masks, the text written in place of a missing archive, and
// the upload as the platform "android" with the device's version.
#include "mobile/support/android_support_report.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "testing/mobile/android_host_double.h"
#include "ui/testing/backend_test_support.h"

namespace vantora::mobile::support {
namespace {

using vantora::testing::AndroidHostDouble;
using vantora::testing::Reply;
using ui::support::SupportReportResult;

// 2026-03-04 05:06:07.089 UTC.
const WallTime kNow = WallTime(std::chrono::milliseconds(1'772'600'767'089));

// The message carries an address on purpose: it ends up in the status line, and from there in
// several of the report's files, where the masking is checked.
MobileVpnState Failed() {
  MobileVpnState state;
  state.status = MobileConnectionStatus::error;
  state.errorMessage = "error: tun 198.51.100.7 down";
  state.selectedNodeName = "Резервный сервер";
  return state;
}

// Joins both ends of the report: the host double answers the bridge's calls, and the backend
// server of the base fixture receives the upload. A test prepares a report through `bridge_`,
// looks at `archived_` for what the host was given, and sends the file with Upload().
class AndroidSupportReportTest : public ui::support::testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    server_->Handle("POST", ui::support::kSupportReportEndpointPath,
                    Reply::Text(201, R"({"ok":true,"id":77})", "application/json"));
    // One address and one UUID, so that the service log has both kinds of value to mask.
    host_.AnswerValue("getServiceLogs", "tunnel up via 203.0.113.9\nuuid 123e4567-e89b-42d3-a456-426614174000");
    // The host packs the files it is given into an archive of its own, here in the test's folder.
    host_.Answer("createReportArchive", [this](const Json& arguments) -> Result<Json> {
      // Keeps the arguments of the latest call, which is how the tests read the masked files.
      archived_ = arguments;
      const std::filesystem::path made = dir_ / arguments["fileName"].get<std::string>();
      // The file has to exist, because PrepareAndroidReport() discards a path with no regular file
      // behind it and writes its own text.
      fs::TestTempDir::Write(made, "PK archive");
      return Json(made.string());
    });
  }
  AndroidReportOptions Options() {
    // The fallback folder is the same one the host double writes to, so an archive and a fallback
    // text can end up under the same path.
    return {.clientVersion = "0.1.0-vuru.17", .fallbackFolder = dir_.path(), .now = kNow};
  }
  SupportReportResult Upload(const AndroidReportFile& file, std::optional<QString> sub) {
    // The service is local to this call, so the wait for the answer has to finish before it goes
    // out of scope. It is pointed at the fixture's server by certificate and port.
    ui::support::SupportReportService service(
        {.post = ui::support::BackendReplyPostWith({.trusted_ca_pem = ca_pem_, .connect_port = server_->port()})});
    return ui::support::testing::Await<SupportReportResult>(
        [&](auto done) { UploadAndroidReport(service, file, sub, done); });
  }

  fs::TestTempDir dir_;
  AndroidHostDouble host_;
  // Declared after `host_` because members are built in declaration order and the bridge is made
  // from the host double.
  MethodChannelMobilePlatformBridge bridge_{host_, host_};
  const Context ctx_ = Context::Background();
  Json archived_;
};

TEST_F(AndroidSupportReportTest, TheHostPacksTheMaskedFilesAndTheReportGoesAsAndroid) {
  host_.AnswerValue("getDeviceInfo", Json::parse(R"({"model":"Pixel 8","manufacturer":"Google",
      "androidRelease":"14","sdkInt":34,"versionName":"1.4.2"})"));
  const AndroidReportFile file = PrepareAndroidReport(ctx_, &bridge_, Failed(), Options());
  ASSERT_TRUE(file.path);
  // The name comes from `kNow` in UTC, to the second; the 89 milliseconds appear only inside the
  // report.
  EXPECT_EQ(*file.path, (dir_ / "vantora-android-report-20260304-050607.zip").string());
  EXPECT_EQ(file.version, "1.4.2") << "the device's own version name";
  const Json& files = archived_["files"];
  ASSERT_EQ(files.size(), 6u);
  for (const char* name : {"report_summary.txt", "system_info.json", "network_info.json",
                           "path_probes.json", "service.log", "xray.log"}) {
    ASSERT_TRUE(files.contains(name)) << name;
  }
  const std::string summary = files["report_summary.txt"];
  // "Pixel 8" does not contain "Google", so the maker is put in front.
  EXPECT_NE(summary.find("Device Model: Google Pixel 8\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("OS: Android 14 (API 34)\n"), std::string::npos);
  EXPECT_NE(summary.find("Generated at: 2026-03-04T05:06:07.089Z\n"), std::string::npos);
  // The message shows up twice in this line, in the display text and in the bracket after the
  // node. Both checks stop before the address, since that part is masked.
  EXPECT_NE(summary.find("Status: Ошибка: error: tun"), std::string::npos);
  EXPECT_NE(summary.find("[Узел: Резервный сервер] [Ошибка: error: tun"), std::string::npos);
  // Parsing also shows that masking has left the text valid JSON.
  const Json network = Json::parse(files["network_info.json"].get<std::string>());
  EXPECT_EQ(network["node"], "Резервный сервер");
  EXPECT_EQ(network["hasError"], true);
  // A state without a ping is written as null, so the key is still there.
  EXPECT_TRUE(network["pingMs"].is_null());
  EXPECT_EQ(files["xray.log"], "No core logs available");
  // Addresses and identifiers of the log and the state leave the device masked.
  for (const auto& [name, text] : files.items()) {
    // Each value is looked for in all the files, because the state's message reaches more of them
    // than the log does.
    for (const char* secret : {"203.0.113.9", "198.51.100.7", "123e4567-e89b-42d3-a456-426614174000"}) {
      EXPECT_EQ(text.get<std::string>().find(secret), std::string::npos) << secret << " in " << name;
    }
  }

  const SupportReportResult sent = Upload(file, QStringLiteral("abcdef123"));
  EXPECT_TRUE(sent.success);
  EXPECT_EQ(sent.reportId, 77);
  const auto requests = server_->RequestsTo(ui::support::kSupportReportEndpointPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("X-Platform"), "android");
  EXPECT_EQ(requests[0].Header("X-Client-Version"), "1.4.2");
  EXPECT_EQ(requests[0].Header("X-Vantora-Client"), "android/1.4.2");
  // The subscription id given to the upload travels as the bearer token.
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer abcdef123");
  // The body is exactly what the host double wrote, so the archive is sent as it is and not packed
  // again.
  EXPECT_EQ(requests[0].body, "PK archive");
}

TEST_F(AndroidSupportReportTest, DeviceNamesAsTheReportWritesThem) {
  struct Case {
    const char* info;
    const char* model;
    const char* os;
  };
  // The rows cover a maker that has to be added with its own spelling kept, a missing API level, a
  // maker already in the model in another case, empty values, and an answer with no members. Empty
  // and missing values give the same defaults.
  for (const Case& c : {
           Case{R"({"model":"Galaxy S24","manufacturer":"samsung","androidRelease":"14"})",
                "samsung Galaxy S24", "Android 14 (API unknown)"},
           Case{R"({"model":"SAMSUNG SM-G991B","manufacturer":"Samsung"})", "SAMSUNG SM-G991B", "Android"},
           Case{R"({"model":"","manufacturer":"Xiaomi","androidRelease":""})", "Android Device", "Android"},
           Case{R"({})", "Android Device", "Android"},
       }) {
    host_.AnswerValue("getDeviceInfo", Json::parse(c.info));
    const AndroidReportFile file = PrepareAndroidReport(ctx_, &bridge_, MobileVpnState{}, Options());
    // The fields are read from what the host was given, so they are checked after masking.
    const Json system = Json::parse(archived_["files"]["system_info.json"].get<std::string>());
    EXPECT_EQ(system["deviceModel"], c.model) << c.info;
    EXPECT_EQ(system["os"], c.os) << c.info;
    // No row names a version, so the one from Options() stays.
    EXPECT_EQ(file.version, "0.1.0-vuru.17") << "no version name: the service's own";
  }
}

TEST_F(AndroidSupportReportTest, WithoutAnArchiveTheTextIsWrittenOnceAndUploaded) {
  // A host that makes no archive, or names a file that is not there.
  host_.AnswerValue("createReportArchive", (dir_ / "missing.zip").string());
  // The host's answer is a path with nothing behind it, so the report falls back to writing the
  // text under the usual name.
  const AndroidReportFile file = PrepareAndroidReport(ctx_, &bridge_, Failed(), Options());
  ASSERT_TRUE(file.path);
  EXPECT_EQ(*file.path, (dir_ / "vantora-android-report-20260304-050607.zip").string());
  std::ifstream in(*file.path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with(std::string(60, '=') + "\nVANTORA ANDROID VURU DIAGNOSTIC SUPPORT REPORT\n"));
  EXPECT_NE(text.find("\n\n--- SERVICE LOGS ---\ntunnel up via"), std::string::npos) << text;
  // Nothing fills the core log here, so its heading is followed directly by an empty line.
  EXPECT_NE(text.find("\n\n--- XRAY LOGS ---\n\n"), std::string::npos);
  EXPECT_EQ(text.find("203.0.113.9"), std::string::npos);
  // Without a host at all: the same text under the same name, from the state alone.
  std::filesystem::remove(*file.path);
  // The earlier file was removed first; had it stayed, this report would have been written as
  // "-2".
  const AndroidReportFile bare = PrepareAndroidReport(ctx_, nullptr, Failed(), Options());
  ASSERT_TRUE(bare.path);
  EXPECT_TRUE(Upload(bare, std::nullopt).success);
  // Without a subscription id the request carries no Authorization header.
  EXPECT_FALSE(server_->RequestsTo(ui::support::kSupportReportEndpointPath)[0].Header("Authorization"));
  // A report without any file says so, and nothing is sent.
  const SupportReportResult failed = Upload(AndroidReportFile{}, std::nullopt);
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.message, QString::fromUtf8(kReportArchiveFailedText));
  EXPECT_FALSE(failed.reportPath);
  EXPECT_FALSE(failed.retryAllowed);
  // The count is still one, from the upload of the host-less report above.
  EXPECT_EQ(server_->RequestsTo(ui::support::kSupportReportEndpointPath).size(), 1u);
}

// Reports written in one second share the time in their name: each one gets a file of its own
// (the next number before ".zip"), and none replaces a file already there.
TEST_F(AndroidSupportReportTest, ReportsOfOneSecondEachGetTheirFile) {
  // The plain name is taken before the first report, by a file that is not a report.
  const std::filesystem::path first = dir_ / "vantora-android-report-20260304-050607.zip";
  fs::TestTempDir::Write(first, "someone else's file");
  std::vector<std::string> paths;
  // Each report has its own message, so the text of a file tells which report wrote it.
  for (const char* error : {"error: first", "error: second", "error: third"}) {
    MobileVpnState state = Failed();
    state.errorMessage = error;
    const AndroidReportFile file = PrepareAndroidReport(ctx_, nullptr, state, Options());
    ASSERT_TRUE(file.path) << error;
    std::ifstream in(*file.path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(error), std::string::npos) << *file.path;
    paths.push_back(*file.path);
  }
  // The first report finds the plain name taken and gets "-2"; the second finds that taken too and
  // gets "-3", the third "-4".
  EXPECT_EQ(paths, (std::vector<std::string>{(dir_ / "vantora-android-report-20260304-050607-2.zip").string(),
                                             (dir_ / "vantora-android-report-20260304-050607-3.zip").string(),
                                             (dir_ / "vantora-android-report-20260304-050607-4.zip").string()}));
  // The file that was there first must keep its content.
  std::ifstream kept(first);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()),
            "someone else's file");
}

TEST(AndroidReportTimes, LeadingZerosAndMicroseconds) {
  const WallTime t = WallTime(std::chrono::seconds(1'767'236'645));  // 2026-01-01T03:04:05Z
  // Month, day, hour, minute and second are all single digits here, so a lost zero would show.
  EXPECT_EQ(FormatReportTimestamp(t), "20260101-030405");
  EXPECT_EQ(FormatReportTime(t), "2026-01-01T03:04:05.000Z");
  // 7,000,042 microseconds are seven seconds and 42 microseconds: 05 becomes 12, the milliseconds
  // are "000" and the rest is padded to "042".
  EXPECT_EQ(FormatReportTime(t + std::chrono::microseconds(7'000'042)), "2026-01-01T03:04:12.000042Z");
}

}  // namespace
}  // namespace vantora::mobile::support
