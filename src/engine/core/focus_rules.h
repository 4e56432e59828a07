#pragma once

// Whether keys may go out as far as the keyboard focus is concerned: which
// window is Sober's, and what the player's focus policy makes of what the
// desktop says (or cannot say). Pure: the focus watch feeds it what the
// desktop reported, the engine's owner combines it with the session.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/app_config.h"

namespace kv::engine {

inline constexpr std::string_view kSoberAppId = "org.vinegarhq.Sober";
// Korvanteth's own application id (its desktop file's name).
inline constexpr std::string_view kOwnAppId = "io.github.korvanteth.Korvanteth";

// What the desktop tells of one window, as text. Fields it does not report
// stay empty (pid 0).
struct WindowIdentity {
  std::string_view app_id{};      // Wayland app_id, KWin's resourceClass
  std::string_view wm_class{};    // X11 WM_CLASS class
  std::string_view desktop_file{};  // KWin's desktopFileName
  std::string_view cgroup{};      // the text of /proc/<pid>/cgroup of the window's process
  std::int64_t pid = 0;
};

// Whether one line of /proc/<pid>/cgroup puts the process in Sober's Flatpak
// scope, `app-flatpak-org.vinegarhq.Sober-<n>.scope` (any level of the path).
[[nodiscard]] bool is_sober_cgroup(std::string_view cgroup_text) noexcept;

// Sober's window: app_id, desktop file or X11 class `org.vinegarhq.Sober`
// (native Wayland, KWin, SDL3 on XWayland) or X11 class `sober` (SDL2), in any
// case; or a process in Sober's Flatpak scope.
[[nodiscard]] bool is_sober_window(const WindowIdentity& window) noexcept;

// Korvanteth's own window: our pid, or our application id as app_id or
// desktop file.
[[nodiscard]] bool is_own_window(const WindowIdentity& window, std::int64_t own_pid) noexcept;

// The name a window goes by in the log: its app_id, else its class, else
// its desktop file; "no window" for none.
[[nodiscard]] std::string window_label(std::string_view app_id, std::string_view wm_class,
                                       std::string_view desktop_file);

enum class FocusStatus : std::uint8_t {
  unavailable,  // no source answers on this desktop (or it cannot see Sober's window)
  game,         // Sober's window has the focus
  own,          // Korvanteth's own window has it
  other,        // another window has it, or none does
  lost,         // a source answered and then went away: the focus is not known now
};

// What the focus watch reports.
struct FocusState {
  FocusStatus status = FocusStatus::unavailable;
  std::string source;   // the source that answered (e.g. "X11 (EWMH)"); empty when none did
  std::string window;   // window_label of the focused window
  std::string desktop;  // this desktop's name, e.g. "GNOME (Wayland)", "gamescope"
  // While unavailable: what the player can do about it, as a sentence (e.g.
  // how to turn on the GNOME Shell extension); empty when nothing can be done.
  std::string remedy{};
  bool operator==(const FocusState&) const = default;
};

// Whether the focus lets keys go out. `own_counts`: Korvanteth's own window
// counts as a target (the System page's delivery sandbox is armed).
[[nodiscard]] bool focus_allows_keys(config::FocusPolicy policy, FocusStatus status, bool own_counts) noexcept;

// The one condition the engine pauses on: the session allows keys and the
// focus does.
[[nodiscard]] inline bool keys_allowed(bool session_allows, config::FocusPolicy policy, FocusStatus status,
                                       bool own_counts) noexcept {
  return session_allows && focus_allows_keys(policy, status, own_counts);
}

// The log line for a change to `state`, e.g. "[focus] Paused: Sober does not
// have the focus (now: firefox)".
[[nodiscard]] std::string focus_log_line(config::FocusPolicy policy, const FocusState& state, bool own_counts);

// The short reason shown as the engine's status while the focus pauses it;
// empty when the focus lets keys out.
[[nodiscard]] std::string focus_pause_text(config::FocusPolicy policy, const FocusState& state, bool own_counts);

// The focus line of the Clash and System pages and of --cli, e.g. "Sober has
// the focus · X11 (EWMH)" or "Focus suspend unavailable on GNOME (Wayland):
// keys go to whichever window has the focus".
[[nodiscard]] std::string focus_status_text(config::FocusPolicy policy, const FocusState& state, bool own_counts);

// "Focus suspend unavailable on <desktop>: keys go to whichever window has
// the focus", followed by ". <remedy>" when there is one.
[[nodiscard]] std::string focus_unavailable_text(std::string_view desktop, std::string_view remedy = {});

}  // namespace kv::engine
