#pragma once

// One way of learning which window has the keyboard focus from the desktop:
// the EWMH root property on an X server (X11 or XWayland), KWin's scripting
// on KDE Plasma, the wlroots foreign-toplevel protocol, Korvanteth's GNOME
// Shell extension, gamescope's own root property. The focus watch owns
// one source at a time, waits on its descriptor and asks it for what came in;
// a source only connects, reads and decodes: whether the focused window is
// the game is decided by the watch.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::engine {

enum class FocusSourceKind { x11_ewmh, kwin_script, wlr_foreign_toplevel, gnome_shell, gamescope };

// The name of a source for the log, the pages and the audit, e.g. "X11 (EWMH)".
[[nodiscard]] std::string_view focus_source_name(FocusSourceKind kind) noexcept;

// What the desktop says of the window that has the focus. Fields it does not
// report stay empty (pid 0).
struct FocusWindow {
  std::string app_id;        // Wayland app_id (foreign toplevel), KWin's resourceClass
  std::string wm_class;      // X11 WM_CLASS class (second string)
  std::string wm_instance;   // X11 WM_CLASS instance (first string)
  std::string desktop_file;  // KWin's desktopFileName
  pid_t pid = 0;             // _NET_WM_PID, KWin's pid
  bool operator==(const FocusWindow&) const = default;
};

// One change of the focus: a window took it, or no window of this source has
// it any more (`_NET_ACTIVE_WINDOW` is None, e.g. a native Wayland window took
// the focus from XWayland; every toplevel deactivated).
struct FocusReport {
  bool has_window = false;
  FocusWindow window;
  bool operator==(const FocusReport&) const = default;
};

// The reports of one batch, taken out of `reports`. A switch often comes as
// the old window's deactivation and the new one's activation together: a
// "no window" followed by another report in the same batch is dropped.
[[nodiscard]] inline std::vector<FocusReport> take_batch(std::vector<FocusReport>& reports) {
  std::vector<FocusReport> out;
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (!reports[i].has_window && i + 1 < reports.size()) continue;
    out.push_back(std::move(reports[i]));
  }
  reports.clear();
  return out;
}

class FocusSource {
 public:
  virtual ~FocusSource() = default;
  [[nodiscard]] virtual FocusSourceKind kind() const noexcept = 0;
  // The descriptor to wait on (readable: something may have come in).
  [[nodiscard]] virtual int fd() const noexcept = 0;
  // The poll events to wait for on fd() (POLLIN, with POLLOUT while the
  // source has output queued).
  [[nodiscard]] virtual short poll_events() const noexcept = 0;
  // Reads whatever is pending without blocking and returns the focus changes
  // decoded from it, oldest first (often none). The first call after opening
  // returns the current focus. An error means the source is gone (the server
  // closed the connection, KWin left the bus): the watch drops it.
  [[nodiscard]] virtual std::expected<std::vector<FocusReport>, std::string> dispatch() = 0;
  // The top-level windows this source can see now. Asked of a source that
  // sees only part of the desktop (an X server under a Wayland compositor
  // knows only XWayland's windows), to tell "the game has no window here"
  // from "the game's window is not in front". None: the source cannot list
  // them.
  [[nodiscard]] virtual std::optional<std::vector<FocusWindow>> windows() { return std::nullopt; }
};

}  // namespace kv::engine
