#include "testing/xdisplay/x_display.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace vantora::testing::xdisplay {
namespace {

constexpr char kXvfb[] = "/usr/bin/Xvfb";
// Xvfb says its display once it serves, which on a heavily loaded machine took over 30 s (40
// busy processes on its core); the limit only ends a start that never comes.
constexpr auto kStartLimit = std::chrono::seconds(120);
// Where a server running as root writes its compiled keyboard map.
constexpr char kKeymapFolder[] = "/var/lib/xkb";

template <typename T>
struct Freed {
  explicit Freed(T* p) : value(p) {}
  ~Freed() { std::free(value); }
  Freed(const Freed&) = delete;
  Freed& operator=(const Freed&) = delete;
  T* operator->() const { return value; }
  explicit operator bool() const { return value != nullptr; }
  T* value;
};

constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";
constexpr uint16_t kFamilyWild = 0xFFFF;

// An authority file with one entry for any display of any host: the server reads the cookie
// from it, clients of the test's own programs find it through XAUTHORITY. Private to the owner.
bool WriteAuthority(const std::filesystem::path& file, const std::string& cookie) {
  std::string entry;
  auto put16 = [&entry](size_t value) {
    entry.push_back(static_cast<char>((value >> 8) & 0xFF));
    entry.push_back(static_cast<char>(value & 0xFF));
  };
  auto put = [&](const std::string& text) {
    put16(text.size());
    entry += text;
  };
  put16(kFamilyWild);
  put("");  // address
  put("");  // display number
  put(kCookieName);
  put(cookie);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = ::write(fd, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
  return ::close(fd) == 0 && written;
}

}  // namespace

Xvfb::Xvfb(const std::filesystem::path& folder) : authority_(folder / "xauthority") {
  // Only clients that hold the cookie get in: another local account gets no display to watch
  // or type into.
  cookie_.resize(16);
  if (::getrandom(cookie_.data(), cookie_.size(), 0) != static_cast<ssize_t>(cookie_.size())) {
    error_ = "no random cookie";
    return;
  }
  if (!WriteAuthority(authority_, cookie_)) {
    error_ = "cannot write " + authority_.string();
    return;
  }
  // -displayfd: the server picks a free display itself and writes its number once it serves,
  // so concurrent tests never race for a number.
  TestChild::Options options;
  options.argv = {kXvfb,       "-screen", "0",        "1920x1200x24", "-auth", authority_.string(),
                  "-nolisten", "tcp",     "-noreset", "-displayfd"};
  options.environment = EnvironmentWith({}, {"DISPLAY"});
  options.log = folder / "xvfb.log";
  // A server running as root compiles its keyboard map into a file named after its display in
  // the machine's one folder for them. A server in a network namespace of its own finds display
  // 0 free there whatever other tests run (its sockets are the namespace's), so such servers
  // started at once wrote and read one file ("XKB: Failed to compile keymap"): each gets a
  // folder of its own in its place.
  if (::geteuid() == 0 && std::filesystem::is_directory(kKeymapFolder)) {
    options.private_folder = kKeymapFolder;
  }
  ReadyLine ready = StartWithReadyLine(
      options, [](int fd) { return std::to_string(fd); }, kStartLimit);
  server_ = std::move(ready.child);
  if (ready.line.empty() || ready.line.find_first_not_of("0123456789") != std::string::npos) {
    error_ = ready.error.empty() ? "Xvfb gave no display number" : ready.error;
    return;
  }
  display_ = ":" + ready.line;
}

Xvfb::~Xvfb() = default;

XConnection::XConnection(const std::string& display, const std::string& cookie) {
  int screen_number = 0;
  xcb_auth_info_t auth{.namelen = static_cast<int>(std::strlen(kCookieName)),
                       .name = const_cast<char*>(kCookieName),
                       .datalen = static_cast<int>(cookie.size()),
                       .data = const_cast<char*>(cookie.data())};
  xcb_connection_t* c =
      xcb_connect_to_display_with_auth_info(display.c_str(), &auth, &screen_number);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(c);
    return;
  }
  root_ = screens.data->root;
  connection_ = c;
}

XConnection::~XConnection() {
  if (connection_ != nullptr) xcb_disconnect(connection_);
}

uint32_t XConnection::Atom(const char* name) {
  Freed<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(std::strlen(name)), name),
      nullptr));
  return reply ? reply->atom : static_cast<uint32_t>(XCB_ATOM_NONE);
}

std::string XConnection::Property(Window window, const char* name, uint32_t type) {
  Freed<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, window, Atom(name), type, 0, 4096), nullptr));
  if (!reply || reply->format != 8) return {};
  auto* data = static_cast<const char*>(xcb_get_property_value(reply.value));
  return std::string(data, static_cast<size_t>(xcb_get_property_value_length(reply.value)));
}

std::optional<XConnection::Window> XConnection::Search(Window parent, const std::string& title,
                                                       const std::string& wm_class, int depth) {
  Freed<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr));
  if (!tree) return std::nullopt;
  xcb_window_t* children = xcb_query_tree_children(tree.value);
  int count = xcb_query_tree_children_length(tree.value);
  for (int i = 0; i < count; ++i) {
    Window child = children[i];
    Freed<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, child), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    std::string name = Property(child, "_NET_WM_NAME", XCB_GET_PROPERTY_TYPE_ANY);
    if (name.empty()) name = Property(child, "WM_NAME", XCB_GET_PROPERTY_TYPE_ANY);
    // WM_CLASS holds the instance and the class, each ended by a zero byte.
    std::string classes = Property(child, "WM_CLASS", XCB_ATOM_STRING);
    std::string instance = classes.substr(0, classes.find('\0'));
    std::string klass = classes.size() > instance.size() + 1
                            ? std::string(classes.c_str() + instance.size() + 1)
                            : std::string();
    if (name == title && (instance == wm_class || klass == wm_class)) return child;
    if (depth > 0) {
      if (auto found = Search(child, title, wm_class, depth - 1)) return found;
    }
  }
  return std::nullopt;
}

std::optional<XConnection::Window> XConnection::FindWindow(const std::string& title,
                                                           const std::string& wm_class) {
  if (connection_ == nullptr) return std::nullopt;
  return Search(root_, title, wm_class, 3);
}

std::optional<QRect> XConnection::Geometry(Window window) {
  if (connection_ == nullptr) return std::nullopt;
  Freed<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
      connection_, xcb_get_window_attributes(connection_, window), nullptr));
  if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return std::nullopt;
  Freed<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr));
  Freed<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
      connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr));
  if (!geometry || !origin) return std::nullopt;
  return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
}

bool XConnection::Click(int x, int y) {
  if (connection_ == nullptr) return false;
  xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                      static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
  xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  // A round trip: the server has taken all three once it answers.
  Freed<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return static_cast<bool>(sync);
}

bool XConnection::Wheel(int x, int y, int notches) {
  if (connection_ == nullptr) return false;
  xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                      static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
  // The core protocol's wheel: button 4 turns it up, button 5 down.
  const uint8_t button = notches > 0 ? 5 : 4;
  for (int turn = 0; turn < std::abs(notches); ++turn) {
    xcb_test_fake_input(connection_, XCB_BUTTON_PRESS, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(connection_, XCB_BUTTON_RELEASE, button, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
  }
  Freed<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return static_cast<bool>(sync);
}

std::optional<uint8_t> XConnection::Keycode(uint32_t keysym) {
  const xcb_setup_t* setup = xcb_get_setup(connection_);
  const uint8_t first = setup->min_keycode;
  const uint8_t count = static_cast<uint8_t>(setup->max_keycode - first + 1);
  Freed<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
      connection_, xcb_get_keyboard_mapping(connection_, first, count), nullptr));
  if (!mapping) return std::nullopt;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.value);
  const int per_code = mapping->keysyms_per_keycode;
  for (int code = 0; code < count; ++code) {
    // The unshifted symbol of the key: a press without modifiers gives it.
    if (syms[code * per_code] == keysym) return static_cast<uint8_t>(first + code);
  }
  return std::nullopt;
}

bool XConnection::Key(uint32_t keysym, std::optional<uint32_t> held) {
  if (connection_ == nullptr) return false;
  std::optional<uint8_t> code = Keycode(keysym);
  if (!code) return false;
  std::optional<uint8_t> modifier;
  if (held && !(modifier = Keycode(*held))) return false;
  if (modifier) {
    xcb_test_fake_input(connection_, XCB_KEY_PRESS, *modifier, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  }
  xcb_test_fake_input(connection_, XCB_KEY_PRESS, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  if (modifier) {
    xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *modifier, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                        0);
  }
  Freed<xcb_get_input_focus_reply_t> sync(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return static_cast<bool>(sync);
}

bool XConnection::Focus(std::optional<Window> window) {
  if (connection_ == nullptr) return false;
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window.value_or(XCB_NONE),
                      XCB_CURRENT_TIME);
  Freed<xcb_get_input_focus_reply_t> now(
      xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  return now && now->focus == window.value_or(XCB_NONE);
}

std::optional<XConnection::Window> XConnection::SelectionOwner(const char* selection) {
  if (connection_ == nullptr) return std::nullopt;
  Freed<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
      connection_, xcb_get_selection_owner(connection_, Atom(selection)), nullptr));
  if (!reply || reply->owner == XCB_NONE) return std::nullopt;
  return reply->owner;
}

QImage XConnection::Grab(Window window) {
  std::optional<QRect> rect = Geometry(window);
  if (!rect) return {};
  // Read from the root: a window reaching past the screen's edge cannot be read directly.
  Freed<xcb_get_geometry_reply_t> screen(
      xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, root_), nullptr));
  if (!screen) return {};
  QRect visible = rect->intersected(QRect(0, 0, screen->width, screen->height));
  if (visible.isEmpty()) return {};
  Freed<xcb_get_image_reply_t> image(xcb_get_image_reply(
      connection_,
      xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_,
                    static_cast<int16_t>(visible.x()), static_cast<int16_t>(visible.y()),
                    static_cast<uint16_t>(visible.width()), static_cast<uint16_t>(visible.height()),
                    ~0u),
      nullptr));
  if (!image || image->depth != 24) return {};
  int length = xcb_get_image_data_length(image.value);
  int stride = length / visible.height();
  if (stride < visible.width() * 4) return {};
  QImage view(xcb_get_image_data(image.value), visible.width(), visible.height(), stride,
              QImage::Format_RGB32);
  return view.copy();
}

}  // namespace vantora::testing::xdisplay
