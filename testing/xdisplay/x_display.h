// Test support: a real X server of its own (Xvfb on a display number it picks itself, open only
// to clients holding its cookie) and a small X client to find top-level windows, click and type
// into them with XTest and read their pixels.
#pragma once

#include <QImage>
#include <QRect>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "testing/xdisplay/test_child.h"

struct xcb_connection_t;

namespace vantora::testing::xdisplay {

class Xvfb {
 public:
  // Starts Xvfb with one 1920×1200 screen of depth 24 (room for a 1600×1000 window), its log (xvfb.log) and authority file
  // (xauthority) in `folder`; waits (bounded) for it to report its display number. started()
  // says whether it serves.
  explicit Xvfb(const std::filesystem::path& folder);
  ~Xvfb();

  bool started() const { return !display_.empty(); }
  const std::string& error() const { return error_; }
  // ":<n>", for DISPLAY.
  const std::string& display() const { return display_; }
  // The file with the server's cookie, for XAUTHORITY; the cookie itself.
  const std::filesystem::path& authority() const { return authority_; }
  const std::string& cookie() const { return cookie_; }

 private:
  std::unique_ptr<TestChild> server_;
  std::filesystem::path authority_;
  std::string cookie_;
  std::string display_;
  std::string error_;
};

// One connection to an X display.
class XConnection {
 public:
  using Window = uint32_t;

  // `cookie`: the server's MIT-MAGIC-COOKIE-1.
  XConnection(const std::string& display, const std::string& cookie);
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  bool connected() const { return connection_ != nullptr; }

  // A mapped window whose title (_NET_WM_NAME, else WM_NAME) is `title` and whose WM_CLASS
  // names `wm_class` (instance or class), searched through the whole window tree.
  std::optional<Window> FindWindow(const std::string& title, const std::string& wm_class);
  // The window's rectangle in root (screen) coordinates; none when it is gone or unmapped.
  std::optional<QRect> Geometry(Window window);
  // A left click at a screen position through XTest, as a pointer would give it.
  bool Click(int x, int y);
  // `notches` turns of a mouse wheel at a screen position through XTest: down (towards the end
  // of a list) when positive, up when negative.
  bool Wheel(int x, int y, int notches);
  // A press and release of the key that gives `keysym` (X11 keysym values: 0xff09 Tab, 0xff0d
  // Return) through XTest, to the window that has the keyboard focus; with `held` (a modifier's
  // keysym: 0xffe1 the left Shift), that key is held down around it.
  bool Key(uint32_t keysym, std::optional<uint32_t> held = std::nullopt);
  // Gives the keyboard focus to `window`, or to no window at all (none), as a window manager
  // does when the user switches to another program and back.
  bool Focus(std::optional<Window> window);
  // The window that owns the selection named `selection` ("CLIPBOARD"); none without an owner.
  std::optional<Window> SelectionOwner(const char* selection);
  // The window's pixels as the server holds them.
  QImage Grab(Window window);

 private:
  std::optional<Window> Search(Window parent, const std::string& title, const std::string& wm_class,
                               int depth);
  std::string Property(Window window, const char* name, uint32_t type);
  std::optional<uint8_t> Keycode(uint32_t keysym);
  uint32_t Atom(const char* name);

  xcb_connection_t* connection_ = nullptr;
  Window root_ = 0;
};

}  // namespace vantora::testing::xdisplay
