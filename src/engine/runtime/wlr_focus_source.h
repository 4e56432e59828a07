#pragma once

// The focus as the wlroots compositors tell it (sway, Hyprland, labwc,
// Wayfire, niri): a Wayland client of zwlr_foreign_toplevel_manager_v1. Every
// toplevel of the session, XWayland's included (whose app_id is the X11
// class), has a handle whose state carries "activated" while it has the
// keyboard focus.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/runtime/focus_source.h"

namespace kv::engine {

// Why the foreign-toplevel source did not open.
enum class WlrOpenFailure {
  no_display,  // no Wayland display to connect to, or the connection failed
  no_manager,  // the compositor offers no zwlr_foreign_toplevel_manager_v1
  protocol,    // the connection broke while reading the first state
};

struct WlrOpenError {
  WlrOpenFailure failure = WlrOpenFailure::no_display;
  std::string message;
};

// The message of WlrOpenFailure::no_manager.
inline constexpr std::string_view kNoForeignToplevelManager = "the compositor offers no foreign-toplevel manager";

// Connects to `wayland_display` (a socket name in $XDG_RUNTIME_DIR or an
// absolute path; empty: $WAYLAND_DISPLAY), binds the manager (version
// min(3, offered)) and reads the toplevels the compositor announces at once,
// so the first dispatch() reports the current focus.
[[nodiscard]] std::expected<std::unique_ptr<FocusSource>, WlrOpenError> open_wlr_foreign_toplevel_source(
    std::string_view wayland_display);

// The same, with the reason as text only.
[[nodiscard]] std::expected<std::unique_ptr<FocusSource>, std::string> open_wlr_foreign_toplevel(
    std::string_view wayland_display);

}  // namespace kv::engine
