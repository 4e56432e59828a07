#pragma once

// The focus as KWin tells it on KDE Plasma (Wayland and X11): a small KWin
// script, loaded over the session bus through org.kde.KWin's /Scripting,
// follows the active window (workspace.clientActivated on Plasma 5,
// workspace.windowActivated on Plasma 6) and calls a method of ours with the
// window's resourceClass, desktopFileName and pid. Only calls from the
// connection that owns org.kde.KWin are believed: any other client of the
// session bus could call the same method.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/runtime/focus_source.h"

namespace kv::engine {

struct KwinScriptOptions {
  std::string bus_address;            // empty: the session bus
  std::filesystem::path runtime_dir;  // where the script is written; empty: $XDG_RUNTIME_DIR
  // How long the loaded script may take to report the window that has the
  // focus when it starts.
  std::chrono::milliseconds first_report_timeout{5000};
};

// Why the KWin source did not open.
enum class KwinOpenFailure {
  no_bus,   // the session bus cannot be reached
  no_kwin,  // nothing owns org.kde.KWin on it: not a KWin session
  script,   // KWin is there, but the script could not be written, loaded or run, or did not report
};

struct KwinOpenError {
  KwinOpenFailure failure = KwinOpenFailure::no_bus;
  std::string message;
};

// The message of KwinOpenFailure::no_kwin.
inline constexpr std::string_view kNoKwinOnBus = "KWin is not on the session bus";

// Owns a bus name of its own (io.github.korvanteth.Focus.p<pid>_<n>), writes
// the script into a private folder below the runtime folder, loads and runs
// it, and waits for its first report (the current focus, which the first
// dispatch() returns). Dropping the source unloads the script. dispatch()
// fails once KWin leaves the bus or the bus connection closes.
[[nodiscard]] std::expected<std::unique_ptr<FocusSource>, KwinOpenError> open_kwin_script_source(
    const KwinScriptOptions& options = {});

// The same, with the reason as text only.
[[nodiscard]] std::expected<std::unique_ptr<FocusSource>, std::string> open_kwin_script(
    const KwinScriptOptions& options = {});

// The script the source loads, calling back `service` (a bus name).
[[nodiscard]] std::string kwin_focus_script(std::string_view service);

}  // namespace kv::engine
