#pragma once

// Follows which window has the keyboard focus and whether it is Sober's,
// beside the session watch and in its shape: a thread, a callback, stopped
// and joined by its owner. The source is chosen at start from the session
// (an X server, KWin on KDE Plasma, a wlroots compositor); the thread waits
// on the source's descriptor and its own wake-up, never on a timer, except
// to try again every 500 ms once a source that answered went away.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/focus_rules.h"
#include "engine/runtime/focus_source.h"

namespace kv::engine {

// What of the session decides the source.
struct FocusEnvironment {
  std::string display;          // $DISPLAY: an X server, or XWayland under a compositor
  std::string wayland_display;  // $WAYLAND_DISPLAY
  std::string current_desktop;  // $XDG_CURRENT_DESKTOP, e.g. "KDE", "GNOME", "sway", "ubuntu:GNOME"
  bool gamescope = false;       // $GAMESCOPE_WAYLAND_DISPLAY is set
  [[nodiscard]] static FocusEnvironment from_process();
};

// Whether `name` is one of the colon-separated names of XDG_CURRENT_DESKTOP,
// in any case.
[[nodiscard]] bool desktop_is(const FocusEnvironment& env, std::string_view name);

// This desktop's name for the pages and the log, e.g. "KDE (Wayland)",
// "openbox (X11)", "gamescope".
[[nodiscard]] std::string focus_desktop_name(const FocusEnvironment& env);

struct FocusOpenError {
  std::string text;
  // The desktop is known not to be servable by this kind, rather than the
  // source failing.
  bool unsupported = false;
  // What the player can do to make this source answer (a sentence, and the
  // command it names), e.g. turn on the GNOME Shell extension.
  std::string remedy{};
  std::string remedy_command{};
};

using FocusOpenResult = std::expected<std::unique_ptr<FocusSource>, FocusOpenError>;

// One way of opening a source of `kind` in an environment.
struct FocusSourceFactory {
  FocusSourceKind kind = FocusSourceKind::x11_ewmh;
  std::function<FocusOpenResult(const FocusEnvironment&)> open;
};

// The sources this program has: the X11 source, and the Wayland sources
// where they are built in.
[[nodiscard]] std::vector<FocusSourceFactory> default_focus_factories();

// The kinds a session is asked for, in the order they are tried: on Wayland
// the compositor's own source first (KWin's script on KDE, the
// foreign-toplevel protocol elsewhere; Korvanteth's extension on GNOME; none
// on COSMIC, whose zcosmic_toplevel_info_v1 is not spoken), then XWayland's
// root; on X11 the root. Under gamescope its own root property.
[[nodiscard]] std::vector<FocusSourceKind> focus_candidates(const FocusEnvironment& env);

struct FocusSelection {
  std::unique_ptr<FocusSource> source;  // none when nothing answered
  // An X server under a Wayland compositor: it sees only XWayland's windows,
  // so a game it cannot see may be a native Wayland client.
  bool partial = false;
  bool unsupported = false;        // no source can serve this desktop
  std::string desktop;             // focus_desktop_name
  // From the first candidate that did not open and says what would make it
  // answer (GNOME Shell without the extension); empty otherwise.
  std::string remedy{};
  std::string remedy_command{};
  std::vector<std::string> tried;  // "<source>: <why>" for each candidate that did not open
};

// Opens the first candidate that answers, with the factory of its kind.
[[nodiscard]] FocusSelection select_focus_source(const FocusEnvironment& env,
                                                 const std::vector<FocusSourceFactory>& factories);

struct FocusWatchOptions {
  FocusEnvironment environment = FocusEnvironment::from_process();
  std::vector<FocusSourceFactory> factories = default_focus_factories();
  // Where /proc/<pid>/cgroup of a focused window's process is read.
  std::filesystem::path proc_root = "/proc";
  // Whose window is Korvanteth's own; 0: this process.
  pid_t own_pid = 0;
  // How often a source that answered and went away is tried again.
  std::uint64_t retry_ns = 500'000'000;
};

// The thread's name, as the system shows it.
inline constexpr const char* kFocusWatchThreadName = "kv-focus-watch";

class FocusWatch {
 public:
  using Callback = std::function<void(const FocusState&)>;

  // Chooses the source and reports the first state through `callback`
  // before returning; later changes are reported on the watch's thread.
  // Fails only when the thread cannot be started.
  [[nodiscard]] static std::expected<FocusWatch, std::string> start(Callback callback, FocusWatchOptions options = {});
  FocusWatch(FocusWatch&&) noexcept;
  FocusWatch& operator=(FocusWatch&&) noexcept;
  ~FocusWatch();

  void stop() noexcept;
  // What the selection at start found: the sources that did not open, and
  // why (for the log).
  [[nodiscard]] const std::vector<std::string>& tried() const noexcept;

  struct Inner;

 private:
  explicit FocusWatch(std::unique_ptr<Inner> inner) noexcept;
  std::unique_ptr<Inner> inner_;
};

}  // namespace kv::engine
