#pragma once
// What the window knows about the machine it runs on, for texts that name
// it: the graphics device of the window's own GL context, the monitor's
// size and the desktop session. Anything not known reads as a neutral word.

#include <optional>
#include <string>

#include "diagnostics/audit.h"

namespace kv::ui {

struct MonitorSize {
  int width = 0;
  int height = 0;
};

struct MachineFacts {
  std::string gpu;  // GL_RENDERER of the window's context; empty when unknown
  std::optional<MonitorSize> monitor;
  diagnostics::SessionInfo session;
};

// "Wayland", "X11", or "display" when the session type is not known.
[[nodiscard]] std::string session_protocol_word(const diagnostics::SessionInfo& session);
// The compositor and protocol, e.g. "KWin Wayland", "Mutter X11", "Sway
// Wayland"; the desktop's own name when no compositor is known for it;
// "compositor" when nothing is known.
[[nodiscard]] std::string compositor_word(const diagnostics::SessionInfo& session);
// "2560×1440 monitor", or "monitor" when unknown.
[[nodiscard]] std::string monitor_phrase(const std::optional<MonitorSize>& monitor);

}  // namespace kv::ui
