#include "engine/core/focus_rules.h"

#include <algorithm>

#include "platform/text.h"

namespace kv::engine {

namespace {

bool equals_ci(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && platform::starts_with_ci(a, b);
}

std::string_view or_this_desktop(std::string_view desktop) noexcept {
  return desktop.empty() ? std::string_view("this desktop") : desktop;
}

}  // namespace

bool is_sober_cgroup(std::string_view text) noexcept {
  constexpr std::string_view kPrefix = "app-flatpak-org.vinegarhq.Sober-";
  constexpr std::string_view kSuffix = ".scope";
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // "<hierarchy>:<controllers>:<path>": the path is what follows the second colon.
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view path = line.substr(c2 + 1);
    while (!path.empty()) {
      const std::size_t slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
      if (!part.starts_with(kPrefix) || !part.ends_with(kSuffix)) continue;
      const std::string_view n = part.substr(kPrefix.size(), part.size() - kPrefix.size() - kSuffix.size());
      if (!n.empty() && std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
    }
  }
  return false;
}

bool is_sober_window(const WindowIdentity& w) noexcept {
  if (equals_ci(w.app_id, kSoberAppId) || equals_ci(w.desktop_file, kSoberAppId)) return true;
  // An app_id or desktop file of the form "sober" is not SDL's: only the X11
  // class takes SDL2's executable name.
  if (equals_ci(w.wm_class, kSoberAppId) || equals_ci(w.wm_class, "sober")) return true;
  // XWayland windows reach a Wayland source with their class as app_id.
  if (equals_ci(w.app_id, "sober")) return true;
  return is_sober_cgroup(w.cgroup);
}

bool is_own_window(const WindowIdentity& w, std::int64_t own_pid) noexcept {
  if (own_pid > 0 && w.pid == own_pid) return true;
  return equals_ci(w.app_id, kOwnAppId) || equals_ci(w.desktop_file, kOwnAppId);
}

std::string window_label(std::string_view app_id, std::string_view wm_class, std::string_view desktop_file) {
  // A window's name comes from the client: it is shown, never interpreted,
  // and kept short and printable.
  std::string_view name = !app_id.empty() ? app_id : !wm_class.empty() ? wm_class : desktop_file;
  if (name.empty()) return "no window";
  std::string out = platform::utf8_lossy(name.substr(0, 96));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

bool focus_allows_keys(config::FocusPolicy policy, FocusStatus status, bool own_counts) noexcept {
  if (policy == config::FocusPolicy::off) return true;
  switch (status) {
    case FocusStatus::game:
      return true;
    case FocusStatus::own:
      return own_counts;
    case FocusStatus::other:
    case FocusStatus::lost:
      return false;
    case FocusStatus::unavailable:
      return policy == config::FocusPolicy::auto_;
  }
  return false;
}

std::string focus_unavailable_text(std::string_view desktop, std::string_view remedy) {
  std::string out = "Focus suspend unavailable on " + std::string(or_this_desktop(desktop)) +
                    ": keys go to whichever window has the focus";
  if (!remedy.empty()) out += ". " + std::string(remedy);
  return out;
}

std::string focus_log_line(config::FocusPolicy policy, const FocusState& s, bool own_counts) {
  if (policy == config::FocusPolicy::off) return "[focus] Focus suspend is off: keys go to whichever window has the focus";
  switch (s.status) {
    case FocusStatus::game:
      return "[focus] Resumed: Sober has the focus (" + s.source + ")";
    case FocusStatus::own:
      if (own_counts) return "[focus] Resumed: Korvanteth's own window has the focus and the delivery sandbox is armed";
      return "[focus] Paused: Sober does not have the focus (now: " + s.window + ")";
    case FocusStatus::other:
      return "[focus] Paused: Sober does not have the focus (now: " + s.window + ")";
    case FocusStatus::lost:
      return "[focus] Paused: focus state unknown (" + (s.source.empty() ? std::string("the desktop") : s.source) +
             " stopped answering); no keys are pressed until it answers again";
    case FocusStatus::unavailable:
      if (policy == config::FocusPolicy::strict)
        return "[focus] Paused: the focus cannot be known on " + std::string(or_this_desktop(s.desktop)) +
               " and the focus policy is strict" + (s.remedy.empty() ? std::string() : ". " + s.remedy);
      return "[focus] " + focus_unavailable_text(s.desktop, s.remedy);
  }
  return {};
}

std::string focus_pause_text(config::FocusPolicy policy, const FocusState& s, bool own_counts) {
  if (focus_allows_keys(policy, s.status, own_counts)) return {};
  switch (s.status) {
    case FocusStatus::lost:
      return "Paused (focus state unknown)";
    case FocusStatus::unavailable:
      return "Paused (focus unknown, policy strict)";
    default:
      return "Paused (Sober does not have the focus)";
  }
}

std::string focus_status_text(config::FocusPolicy policy, const FocusState& s, bool own_counts) {
  if (policy == config::FocusPolicy::off) return "Focus suspend off: keys go to whichever window has the focus";
  switch (s.status) {
    case FocusStatus::game:
      return "Sober has the focus · " + s.source;
    case FocusStatus::own:
      if (own_counts) return "Korvanteth has the focus (sandbox armed) · " + s.source;
      return "Sober does not have the focus (now: " + s.window + ") · " + s.source;
    case FocusStatus::other:
      return "Sober does not have the focus (now: " + s.window + ") · " + s.source;
    case FocusStatus::lost:
      return "Focus state unknown (" + (s.source.empty() ? std::string("the desktop") : s.source) +
             " stopped answering) · retrying";
    case FocusStatus::unavailable:
      if (policy == config::FocusPolicy::strict)
        return "Focus cannot be known on " + std::string(or_this_desktop(s.desktop)) + ": strict policy, no keys" +
               (s.remedy.empty() ? std::string() : ". " + s.remedy);
      return focus_unavailable_text(s.desktop, s.remedy);
  }
  return {};
}

}  // namespace kv::engine
