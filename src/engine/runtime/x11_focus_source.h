#pragma once

// The focus on an X server (an X11 session, or XWayland under a Wayland
// compositor) as an EWMH window manager announces it: the root window's
// `_NET_ACTIVE_WINDOW`, followed through PropertyNotify, then WM_CLASS and
// `_NET_WM_PID` of that window. On gamescope's XWayland the same, with
// gamescope's own root property in place of `_NET_ACTIVE_WINDOW`.
//
// Spoken through xcb on a connection of its own, not Xlib: xcb reports a
// request's error, a window destroyed between the notification and the
// query included, as a value, and a server that went away as a connection
// error, where Xlib calls a process-wide error handler and, for a lost
// server, exits the process once its I/O error handler returns. The GUI's
// own Xlib connection (GLFW) keeps its handlers untouched.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/runtime/focus_source.h"

namespace kv::engine {

// WM_CLASS: two NUL-terminated strings, the instance then the class. A
// missing second string leaves the class empty; bytes after it are ignored.
struct X11WmClass {
  std::string instance;
  std::string wm_class;
  bool operator==(const X11WmClass&) const = default;
};
[[nodiscard]] X11WmClass parse_wm_class(std::string_view bytes);

// Whether `atom` is among the root's `_NET_SUPPORTED` atoms.
[[nodiscard]] bool ewmh_supports(std::span<const std::uint32_t> supported, std::uint32_t atom) noexcept;

struct X11OpenFailure {
  std::string text;
  // The server is gamescope's XWayland (GAMESCOPE_FOCUSED_WINDOW on its
  // root): it keeps `_NET_ACTIVE_WINDOW` unset, so this source cannot serve
  // it; open_x11_gamescope can.
  bool gamescope = false;
};

// Connects to `display` (":0"; empty: $DISPLAY) and starts following the
// active window. Fails when the server cannot be reached, when it is
// gamescope's, or when its window manager does not list
// `_NET_ACTIVE_WINDOW` in `_NET_SUPPORTED`.
[[nodiscard]] std::expected<std::unique_ptr<FocusSource>, X11OpenFailure> open_x11_ewmh(const std::string& display);

// The same source on gamescope's XWayland (the Steam Deck's game mode): the
// root's GAMESCOPE_FOCUSED_WINDOW, which every gamescope sets (up to 3.16.24
// it sets no _NET_ACTIVE_WINDOW), followed through PropertyNotify; 0 is no
// window. Fails where the root has no such property.
[[nodiscard]] std::expected<std::unique_ptr<FocusSource>, X11OpenFailure> open_x11_gamescope(const std::string& display);

}  // namespace kv::engine
