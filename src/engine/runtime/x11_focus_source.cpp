#include "engine/runtime/x11_focus_source.h"

#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kv::engine {

X11WmClass parse_wm_class(std::string_view bytes) {
  X11WmClass out;
  const std::size_t first = bytes.find('\0');
  out.instance = std::string(bytes.substr(0, first));
  if (first == std::string_view::npos) return out;
  std::string_view rest = bytes.substr(first + 1);
  out.wm_class = std::string(rest.substr(0, rest.find('\0')));
  return out;
}

bool ewmh_supports(std::span<const std::uint32_t> supported, std::uint32_t atom) noexcept {
  return atom != 0 && std::find(supported.begin(), supported.end(), atom) != supported.end();
}

namespace {

// A WM_CLASS longer than this is not a class anyone sets.
constexpr std::uint32_t kMaxClassWords = 256;
constexpr std::uint32_t kMaxListWords = 4096;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using XcbPtr = std::unique_ptr<T, FreeDeleter>;

struct Connection {
  xcb_connection_t* c = nullptr;
  ~Connection() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

xcb_atom_t intern(xcb_connection_t* c, const char* name, bool only_if_exists) {
  const xcb_intern_atom_cookie_t cookie =
      xcb_intern_atom(c, only_if_exists ? 1 : 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// A property's value, or none when the window has no such property, it is of
// another type or format, or the request failed (the window is gone).
struct Property {
  XcbPtr<xcb_get_property_reply_t> reply;
  [[nodiscard]] bool present() const noexcept { return reply && reply->type != XCB_ATOM_NONE; }
  // In bytes, whatever the format.
  [[nodiscard]] std::size_t length() const noexcept {
    return reply ? static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(reply.get()))) : 0;
  }
  [[nodiscard]] const void* data() const noexcept { return reply ? xcb_get_property_value(reply.get()) : nullptr; }
};

Property get_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t atom, xcb_atom_t type,
                      std::uint32_t max_words) {
  const xcb_get_property_cookie_t cookie = xcb_get_property(c, 0, window, atom, type, 0, max_words);
  xcb_generic_error_t* error = nullptr;
  Property p{XcbPtr<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, &error))};
  if (error != nullptr) {
    std::free(error);
    p.reply.reset();
  }
  return p;
}

std::vector<std::uint32_t> words_of(const Property& p, std::uint8_t format) {
  std::vector<std::uint32_t> out;
  if (!p.present() || p.reply->format != format || format != 32) return out;
  const auto* words = static_cast<const std::uint32_t*>(p.data());
  out.assign(words, words + p.length() / sizeof(std::uint32_t));
  return out;
}

class X11FocusSource final : public FocusSource {
 public:
  X11FocusSource(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {}
  ~X11FocusSource() override { xcb_disconnect(c_); }
  X11FocusSource(const X11FocusSource&) = delete;
  X11FocusSource& operator=(const X11FocusSource&) = delete;

  bool init(std::string& why) {
    active_ = intern(c_, "_NET_ACTIVE_WINDOW", false);
    pid_ = intern(c_, "_NET_WM_PID", false);
    client_list_ = intern(c_, "_NET_CLIENT_LIST", false);
    if (active_ == XCB_ATOM_NONE || pid_ == XCB_ATOM_NONE || client_list_ == XCB_ATOM_NONE) {
      why = "the X server did not answer";
      return false;
    }
    // Events are selected before the first read, so no change falls between.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_void_cookie_t selected = xcb_change_window_attributes_checked(c_, root_, XCB_CW_EVENT_MASK, &mask);
    if (xcb_generic_error_t* e = xcb_request_check(c_, selected); e != nullptr) {
      std::free(e);
      why = "the X server refused to report the root window's changes";
      return false;
    }
    return true;
  }

  [[nodiscard]] FocusSourceKind kind() const noexcept override { return FocusSourceKind::x11_ewmh; }
  [[nodiscard]] int fd() const noexcept override { return xcb_get_file_descriptor(c_); }
  [[nodiscard]] short poll_events() const noexcept override { return POLLIN; }

  std::expected<std::vector<FocusReport>, std::string> dispatch() override {
    std::vector<FocusReport> out;
    bool changed = first_;
    first_ = false;
    take_events(changed, true);
    // Events that arrive while the queries wait for their replies sit in
    // xcb's queue, where the descriptor no longer shows them: looked at here.
    while (changed && !broken()) {
      changed = false;
      out.push_back(query_active());
      take_events(changed, false);
    }
    if (broken()) return std::unexpected(std::string("the X server closed the connection"));
    return out;
  }

  std::optional<std::vector<FocusWindow>> windows() override {
    const Property list = get_property(c_, root_, client_list_, XCB_ATOM_WINDOW, kMaxListWords);
    if (broken() || !list.present()) return std::nullopt;
    std::vector<FocusWindow> out;
    for (const std::uint32_t w : words_of(list, 32)) out.push_back(describe(w));
    if (broken()) return std::nullopt;
    return out;
  }

 private:
  [[nodiscard]] bool broken() const noexcept { return xcb_connection_has_error(c_) != 0; }

  void take_events(bool& changed, bool read_socket) {
    for (;;) {
      XcbPtr<xcb_generic_event_t> ev(read_socket ? xcb_poll_for_event(c_) : xcb_poll_for_queued_event(c_));
      if (!ev) return;
      if ((ev->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
      const auto* pn = reinterpret_cast<const xcb_property_notify_event_t*>(ev.get());
      if (pn->window == root_ && pn->atom == active_) changed = true;
    }
  }

  FocusWindow describe(xcb_window_t window) {
    FocusWindow w;
    const Property cls = get_property(c_, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, kMaxClassWords);
    if (cls.present() && cls.reply->format == 8) {
      X11WmClass parsed = parse_wm_class(std::string_view(static_cast<const char*>(cls.data()), cls.length()));
      w.wm_instance = std::move(parsed.instance);
      w.wm_class = std::move(parsed.wm_class);
    }
    const std::vector<std::uint32_t> pid = words_of(get_property(c_, window, pid_, XCB_ATOM_CARDINAL, 1), 32);
    if (!pid.empty() && pid[0] > 0 && pid[0] <= 0x3fffffff) w.pid = static_cast<pid_t>(pid[0]);
    return w;
  }

  // `None` (or no property at all) means no window of this server has the
  // focus; a window destroyed before its properties were read is reported
  // with none of them, which matches nothing.
  FocusReport query_active() {
    FocusReport r;
    const std::vector<std::uint32_t> active = words_of(get_property(c_, root_, active_, XCB_ATOM_WINDOW, 1), 32);
    if (active.empty() || active[0] == XCB_WINDOW_NONE) return r;
    r.has_window = true;
    r.window = describe(active[0]);
    return r;
  }

  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_atom_t active_ = XCB_ATOM_NONE;
  xcb_atom_t pid_ = XCB_ATOM_NONE;
  xcb_atom_t client_list_ = XCB_ATOM_NONE;
  bool first_ = true;
};

}  // namespace

std::expected<std::unique_ptr<FocusSource>, X11OpenFailure> open_x11_ewmh(const std::string& display) {
  int screen_number = 0;
  Connection conn;
  conn.c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  if (conn.c == nullptr || xcb_connection_has_error(conn.c) != 0) {
    return std::unexpected(X11OpenFailure{
        fmt::format("cannot connect to the X server {}", display.empty() ? std::string("of $DISPLAY") : display)});
  }
  const xcb_setup_t* setup = xcb_get_setup(conn.c);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected(X11OpenFailure{"the X server has no such screen"});
  const xcb_window_t root = it.data->root;

  // gamescope's XWayland: it announces its own focus, never _NET_ACTIVE_WINDOW.
  if (const xcb_atom_t gs = intern(conn.c, "GAMESCOPE_FOCUSED_WINDOW", true); gs != XCB_ATOM_NONE) {
    if (get_property(conn.c, root, gs, XCB_ATOM_ANY, 1).present())
      return std::unexpected(X11OpenFailure{"gamescope does not report the active window", true});
  }
  const xcb_atom_t supported = intern(conn.c, "_NET_SUPPORTED", false);
  const xcb_atom_t active = intern(conn.c, "_NET_ACTIVE_WINDOW", false);
  const std::vector<std::uint32_t> atoms =
      words_of(get_property(conn.c, root, supported, XCB_ATOM_ATOM, kMaxListWords), 32);
  if (xcb_connection_has_error(conn.c) != 0) return std::unexpected(X11OpenFailure{"the X server closed the connection"});
  if (!ewmh_supports(atoms, active)) {
    return std::unexpected(
        X11OpenFailure{"the window manager does not report the active window (_NET_ACTIVE_WINDOW not in "
                       "_NET_SUPPORTED)"});
  }
  auto source = std::make_unique<X11FocusSource>(conn.c, root);
  conn.c = nullptr;  // owned by the source from here
  std::string why;
  if (!source->init(why)) return std::unexpected(X11OpenFailure{why});
  return source;
}

}  // namespace kv::engine
