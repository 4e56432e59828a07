#pragma once

// The focus as GNOME Shell tells it, through Korvanteth's shell extension
// (packaging/gnome-shell): Mutter offers ordinary clients no way to learn
// which window has the focus, and org.gnome.Shell.Introspect answers only
// the shell's own portals. The extension owns io.github.korvanteth.ShellFocus1
// on the shell's own session-bus connection and emits FocusChanged on each
// change (GetFocus answers the same). Only a name owned by the connection
// that owns org.gnome.Shell is believed, and only its signals are read: any
// other client of the session bus could claim the name or send the signal.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/runtime/focus_source.h"

namespace kv::engine {

inline constexpr std::string_view kGnomeExtensionUuid = "focus@korvanteth.github.io";
inline constexpr std::string_view kGnomeFocusBusName = "io.github.korvanteth.ShellFocus1";
// The command that turns the extension on.
inline constexpr std::string_view kGnomeExtensionEnableCommand = "gnome-extensions enable focus@korvanteth.github.io";
// What the player is told where the extension does not answer.
inline constexpr std::string_view kGnomeExtensionRemedy =
    "Turn on Korvanteth's GNOME Shell extension: gnome-extensions enable focus@korvanteth.github.io (on Wayland a "
    "newly installed extension is found only after logging out and in again)";

// One answer of the extension (the FocusChanged signal, the GetFocus reply).
struct GnomeShellFocus {
  std::string state;  // "window", "overview", "shell" (a dialog, menu or the lock screen has the keyboard), "none"
  std::string sandboxed_app_id;
  std::string wm_class;           // a Wayland window's app_id
  std::string wm_class_instance;
  bool wayland = false;           // a native Wayland client (else XWayland)
  std::uint32_t pid = 0;
};

// What the watch makes of it: a window only in the state "window" (keys go
// there); the overview, a shell dialog or menu and no window at all are none.
// A Wayland window's class is its app_id; the Flatpak id, where Mutter found
// one, stands before either.
[[nodiscard]] FocusReport gnome_focus_report(const GnomeShellFocus& focus);

struct GnomeFocusOptions {
  std::string bus_address;  // empty: the session bus
  std::chrono::milliseconds call_timeout{5000};
};

enum class GnomeOpenFailure {
  no_bus,        // the session bus cannot be reached
  no_shell,      // nothing owns org.gnome.Shell
  no_extension,  // the shell is there, the extension's name is not
  not_shell,     // the extension's name is owned by another connection than the shell's
  no_answer,     // the extension did not answer GetFocus
};

struct GnomeOpenError {
  GnomeOpenFailure failure = GnomeOpenFailure::no_bus;
  std::string message;
};

// Checks the name's owner, follows it and the shell on the bus, and asks the
// current focus (what the first dispatch() returns). dispatch() fails once
// the extension's name or the shell leaves the bus (the extension disabled,
// the shell restarted) or the connection closes.
[[nodiscard]] std::expected<std::unique_ptr<FocusSource>, GnomeOpenError> open_gnome_shell_source(
    const GnomeFocusOptions& options = {});

}  // namespace kv::engine
