#include "ui/base/machine_facts.h"

#include <fmt/format.h>

#include <array>
#include <string_view>
#include <utility>

#include "platform/text.h"

namespace kv::ui {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// XDG_CURRENT_DESKTOP may list several names ("ubuntu:GNOME"); the first
// one known here decides.
std::optional<std::string> compositor_of(std::string_view desktops) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kKnown{{
      {"kde", "KWin"},
      {"gnome", "Mutter"},
      {"hyprland", "Hyprland"},
      {"sway", "Sway"},
      {"xfce", "Xfwm"},
      {"cinnamon", "Muffin"},
      {"mate", "Marco"},
      {"cosmic", "cosmic-comp"},
      {"wayfire", "Wayfire"},
  }};
  std::string_view rest = desktops;
  std::optional<std::string> first;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view name = platform::trim(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (name.empty()) continue;
    if (!first) first = std::string(name);
    const std::string key = lower(name);
    for (const auto& [desktop, compositor] : kKnown) {
      if (key == desktop) return std::string(compositor);
    }
  }
  return first;
}

}  // namespace

std::string session_protocol_word(const diagnostics::SessionInfo& session) {
  if (session.session_type) {
    const std::string type = lower(platform::trim(*session.session_type));
    if (type == "wayland") return "Wayland";
    if (type == "x11") return "X11";
  }
  return "display";
}

std::string compositor_word(const diagnostics::SessionInfo& session) {
  const std::optional<std::string> compositor =
      session.current_desktop ? compositor_of(*session.current_desktop) : std::nullopt;
  std::string protocol = session_protocol_word(session);
  if (compositor && protocol != "display") return fmt::format("{} {}", *compositor, protocol);
  if (compositor) return *compositor;
  if (protocol != "display") return protocol;
  return "compositor";
}

std::string monitor_phrase(const std::optional<MonitorSize>& monitor) {
  if (!monitor || monitor->width <= 0 || monitor->height <= 0) return "monitor";
  return fmt::format("{}\u00d7{} monitor", monitor->width, monitor->height);
}

}  // namespace kv::ui
