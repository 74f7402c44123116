// Texts the backend chooses, in the running window on a real X server: an update's change lines
// and the messenger login's refusal, both written as markup that restyles text, draws a link and
// names a picture on a loopback listener. The window draws each as the literal text it is, in the
// window's own colours, and fetches nothing: the listener sees no connection. The backend answers
// the window's own clients on port 443 of a network namespace of the test's own (the window's name
// lookup and trust store are the emulated machine's); the window is the test build that trusts
// the update keys the test made (testing/updatewindow), over the stand-in core.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QImage>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/runtime/internal/fs/test_temp_dir.h"
#include "client/runtime/internal/netaddr/address.h"
#include "client/runtime/platform/certstore/emulated_roots.h"
#include "client/runtime/platform/machine/machine_root.h"
#include "client/runtime/platform/namelookup/emulated_answers.h"
#include "client/runtime/update/test_support.h"
#include "testing/engines/private_loopback.h"
#include "testing/httpserver/http_server.h"
#include "testing/httpserver/test_ca.h"
#include "testing/support/scoped_env.h"
#include "testing/xdisplay/test_child.h"
#include "testing/xdisplay/test_desktop.h"
#include "testing/xdisplay/xvfb_window.h"
#include "ui/shell/shell_layout.h"
#include "ui/support/domain_fallback.h"
#include "ui/testing/artifacts.h"
#include "ui/testing/qt_wait.h"

#ifndef VANTORA_UPDATE_TEST_WINDOW
#error "the update test window's path must be defined by the build"
#endif

namespace vantora::window::plain_text {
namespace {

using fs::TestTempDir;
using ui::testing::WaitUntil;
using vantora::testing::xdisplay::TestChild;
using vantora::testing::xdisplay::TestDesktop;
using xtest::U;
using xtest::XvfbWindow;

constexpr int kStepMs = XvfbWindow::kStepLimitMs;
// The update check starts 3 s after the first frame and verifies the manifest it fetches; a
// software-rendered window on a loaded machine takes its time to get there.
constexpr int kUpdateMs = 180000;

// The markup a backend answered with: a large green official-looking line with a link, and a
// picture on the test's listener.
constexpr char kStyledLine[] =
    R"(<font size="7" color="#00AA00"><b>ОФИЦИАЛЬНО: нажмите ссылку</b></font> )"
    R"(<a href="https://evil.example/">evil.example</a>)";

// Points of `area` drawn in the markup's green (#00AA00, and the antialiased points close to it):
// none where the text is drawn as plain text in the window's own colours.
int GreenPoints(const QImage& picture, const QRect& area) {
  int points = 0;
  const QRect inside = area.intersected(picture.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QRgb c = picture.pixel(x, y);
      if (qGreen(c) >= 130 && qRed(c) <= 70 && qBlue(c) <= 70) ++points;
    }
  }
  return points;
}

class XvfbPlainTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // First, so that the X server, the buses, the backend, the listener and the window all share
    // the namespace.
    if (!vantora::testing::HasPrivateLoopback()) {
      if (std::getenv("CI") != nullptr) FAIL() << "no network namespace of the test's own";
      GTEST_SKIP() << "needs a network namespace of its own (root) for the backend's port 443";
    }
    xtest::MakeClientFolders(dir_.path());
    TestTempDir::Write(dir_ / "core" / "host.token", "token");
    desktop_ = std::make_unique<TestDesktop>(dir_ / "desktop");
    ASSERT_TRUE(desktop_->started()) << desktop_->error() << "\n" << desktop_->ServerLog();

    // The listener the markup's picture names: any connection to it is a fetch.
    Result<std::unique_ptr<vantora::testing::HttpServer>> listener =
        vantora::testing::HttpServer::Start();
    ASSERT_TRUE(listener) << listener.error().Text();
    listener_ = std::move(*listener);
    picture_line_ = "Исправления <img src=\"" + listener_->Url("/pixel.png") + "\">";

    Result<xtest::ServiceBackend> backend = xtest::StartServiceBackend();
    ASSERT_TRUE(backend) << backend.error().Text();
    backend_ = std::move(backend->server);
    // The signed update 1.2.4 over the running 1.2.3, and its change lines.
    nlohmann::ordered_json payload = update::testing::ValidPayload(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    backend_->Handle("GET", "/client/windows/updates/v1/vuru.json",
                     vantora::testing::Reply::Text(200, update::testing::Envelope(key_, payload),
                                                   "application/json"));
    const nlohmann::json changelog = {
        {"versions", {{{"version", "1.2.4"}, {"changes", {kStyledLine, picture_line_}}}}}};
    backend_->Handle("GET", "/client/windows/changelog.json",
                     vantora::testing::Reply::Text(200, changelog.dump(), "application/json"));
    // The login's start refused with the backend's own text.
    const nlohmann::json refused = {{"ok", false},
                                    {"error", std::string(kStyledLine) + " " + picture_line_}};
    backend_->Handle("POST", "/api/app/login/start",
                     vantora::testing::Reply::Text(200, refused.dump(), "application/json"));

    // The window's machine: both domains at the loopback, the test CA trusted.
    ASSERT_NO_FATAL_FAILURE(xtest::PointMachineAtServiceBackend(dir_ / "machine", backend->ca_pem,
                                                                "plain-text-test-ca"));
    const nlohmann::json settings = {
        {"caPem", backend->ca_pem},
        {"port", 443},
        {"version", "1.2.3"},
        {"keys", {{{"keyId", key_.key_id}, {"publicKey", key_.public_base64}}}}};
    TestTempDir::Write(dir_ / "window.json", settings.dump());
  }

  void TearDown() override {
    window_.reset();
    client_.reset();
    desktop_.reset();
  }

  // The window with no subscription stored, over the stand-in core, once its window, tray item
  // and accessibility tree are there.
  void StartWindow() {
    TestChild::Options options;
    options.argv = {VANTORA_UPDATE_TEST_WINDOW, (dir_ / "window.json").string()};
    options.environment = desktop_->ProgramEnvironment(
        {"QT_QUICK_BACKEND=software", "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
         "HOME=" + (dir_ / "home").string(), "LOCALAPPDATA=" + (dir_ / "local").string(),
         "APPDATA=" + (dir_ / "roaming").string(), "TMP=" + (dir_ / "local").string(),
         std::string(platform::kMachineRootEnv) + "=" + (dir_ / "machine").string(),
         "VANTORA_HOST_TOKEN_FILE=" + (dir_ / "core" / "host.token").string(),
         std::string("VANTORA_CORE_EXECUTABLE=") + VANTORA_XVFB_STAND_IN_CORE});
    options.log = dir_ / "window.log";
    window_ = std::make_unique<XvfbWindow>(*desktop_);
    client_ = std::make_unique<TestChild>(options);
    ASSERT_TRUE(client_->started()) << client_->error();
    std::optional<std::string> missing = window_->Find([&] { return client_->Running(); });
    ASSERT_FALSE(missing) << *missing << "\n" << Logs();
  }

  // The window's object named `text` (the whole text, markup and all) once it shows, in window
  // coordinates, its extents grown by the page's zoom (the registry leaves the zoom out of an
  // object's size).
  std::optional<QRect> Drawn(const std::string& text, int limit_ms = kStepMs) {
    std::optional<xtest::AccessibilityRegistry::Node> node;
    if (!WaitUntil(
            [&] {
              return (node = window_->a11y().Find(window_->app(), QString::fromStdString(text)))
                  .has_value();
            },
            limit_ms)) {
      return std::nullopt;
    }
    std::optional<QRect> extents = window_->a11y().Extents(*node);
    if (!extents) return std::nullopt;
    const double zoom =
        ui::shell::ScaleFor(window_->frame().width(), window_->frame().height());
    const QRect at = extents->translated(-window_->frame().topLeft());
    return QRect(at.topLeft(), QSize(int(at.width() * zoom) + 1, int(at.height() * zoom) + 1));
  }

  std::string Logs() const {
    std::string requests;
    if (backend_) {
      for (const auto& r : backend_->Requests()) requests += r.method + " " + r.target + "\n";
    }
    return "--- window\n" + TestTempDir::Read(dir_ / "window.log") + "--- backend\n" + requests +
           "--- core calls\n" + TestTempDir::Read(dir_ / "core" / "calls.log") +
           "--- X server\n" + (desktop_ ? desktop_->ServerLog() : std::string());
  }

  TestTempDir dir_;
  update::testing::ManifestKey key_ = update::testing::MakeManifestKey("release-2026-1");
  std::string picture_line_;
  std::unique_ptr<vantora::testing::HttpServer> listener_;
  std::unique_ptr<vantora::testing::HttpServer> backend_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<TestChild> client_;
  std::unique_ptr<XvfbWindow> window_;
};

TEST_F(XvfbPlainTextTest, MarkupFromTheBackendIsDrawnAsItsTextAndFetchesNothing) {
  ASSERT_NO_FATAL_FAILURE(StartWindow());

  // The update card: both change lines as they were written, in the card's own ink.
  ASSERT_TRUE(window_->Shows("Доступно обновление 1.2.4", kUpdateMs)) << Logs();
  for (const std::string& line : {std::string(kStyledLine), picture_line_}) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(window_->Reveal(line.c_str())) << Logs();
    std::optional<QRect> at = Drawn(line);
    ASSERT_TRUE(at) << Logs();
    const QImage picture = window_->Settled(*at);
    EXPECT_EQ(GreenPoints(picture, *at), 0) << "the change line was read as markup";
  }
  EXPECT_TRUE(ui::testing::SaveArtifact(window_->Grab(), "xvfb-plain-text-update-card"));

  // The messenger login, refused by the backend with the same markup: the dialog says it as it
  // came.
  ASSERT_TRUE(window_->Reveal("Войти через Telegram")) << Logs();
  ASSERT_TRUE(window_->ClickControl("Войти через Telegram")) << Logs();
  const std::string refusal = std::string(kStyledLine) + " " + picture_line_;
  std::optional<QRect> at = Drawn(refusal);
  ASSERT_TRUE(at) << "the login's refusal is not shown\n" << Logs();
  const QImage picture = window_->Settled(*at);
  EXPECT_EQ(GreenPoints(picture, *at), 0) << "the login's refusal was read as markup";
  EXPECT_TRUE(ui::testing::SaveArtifact(picture, "xvfb-plain-text-login-refused"));
  EXPECT_EQ(backend_->RequestsTo("/api/app/login/start").size(), 1u) << Logs();

  // Nothing the texts name was fetched.
  EXPECT_EQ(listener_->ConnectionsAccepted(), 0u);
}

}  // namespace
}  // namespace vantora::window::plain_text
