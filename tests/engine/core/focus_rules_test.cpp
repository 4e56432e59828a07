#include "engine/core/focus_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace kv::engine {
namespace {

using config::FocusPolicy;

constexpr std::string_view kSoberScope =
    "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-org.vinegarhq.Sober-31337.scope\n";

struct MatchCase {
  const char* name;
  WindowIdentity window;
  bool sober;
};

TEST(FocusRules, MatchesSoberWindowsAndRejectsLookAlikes) {
  const MatchCase cases[] = {
      {"native Wayland app_id", {.app_id = "org.vinegarhq.Sober"}, true},
      {"KWin resourceClass in lower case", {.app_id = "org.vinegarhq.sober"}, true},
      {"KWin desktopFileName", {.desktop_file = "org.vinegarhq.Sober"}, true},
      {"SDL2 class on XWayland", {.wm_class = "sober"}, true},
      {"SDL2 class, other case", {.wm_class = "Sober"}, true},
      {"SDL3 class on XWayland", {.wm_class = "org.vinegarhq.Sober"}, true},
      {"SDL3 class, upper case", {.wm_class = "ORG.VINEGARHQ.SOBER"}, true},
      {"XWayland class reported as app_id", {.app_id = "sober"}, true},
      {"cgroup of Sober's scope", {.app_id = "something", .cgroup = kSoberScope}, true},
      {"cgroup v1 line among others",
       {.cgroup = "12:pids:/x\n1:name=systemd:/user.slice/app-flatpak-org.vinegarhq.Sober-7.scope/sub\n"},
       true},
      {"helper app_id", {.app_id = "org.vinegarhq.SoberHelper"}, false},
      {"prefix of the id", {.app_id = "org.vinegarhq.Sobe"}, false},
      {"id with a suffix", {.app_id = "org.vinegarhq.Sober.Launcher"}, false},
      {"notsober class", {.wm_class = "notsober"}, false},
      {"sober-launcher class", {.wm_class = "sober-launcher"}, false},
      {"sober as desktop file", {.desktop_file = "sober"}, false},
      {"Vinegar itself", {.app_id = "org.vinegarhq.Vinegar"}, false},
      {"nothing known", {}, false},
      {"helper's scope", {.cgroup = "0::/app.slice/app-flatpak-org.vinegarhq.SoberHelper-12.scope\n"}, false},
      {"scope without a number", {.cgroup = "0::/app.slice/app-flatpak-org.vinegarhq.Sober-.scope\n"}, false},
      {"scope with letters", {.cgroup = "0::/app.slice/app-flatpak-org.vinegarhq.Sober-12a.scope\n"}, false},
      {"scope name only inside a longer part", {.cgroup = "0::/x-app-flatpak-org.vinegarhq.Sober-1.scope\n"}, false},
      {"scope in the controllers field", {.cgroup = "3:app-flatpak-org.vinegarhq.Sober-1.scope:/user.slice\n"},
       false},
      {"browser", {.app_id = "firefox", .wm_class = "firefox", .cgroup = "0::/app.slice/app-firefox-1.scope\n"}, false},
  };
  for (const MatchCase& c : cases) EXPECT_EQ(is_sober_window(c.window), c.sober) << c.name;
}

TEST(FocusRules, OwnWindowByPidOrApplicationId) {
  EXPECT_TRUE(is_own_window({.pid = 4242}, 4242));
  EXPECT_TRUE(is_own_window({.app_id = "io.github.korvanteth.Korvanteth"}, 1));
  EXPECT_TRUE(is_own_window({.desktop_file = "io.github.korvanteth.korvanteth"}, 1));
  EXPECT_FALSE(is_own_window({.pid = 4243}, 4242));
  EXPECT_FALSE(is_own_window({.pid = 0}, 0)) << "an unknown pid is nobody's";
  EXPECT_FALSE(is_own_window({.wm_class = "sober"}, 4242));
}

TEST(FocusRules, WindowLabelPrefersTheAppIdAndStaysPrintable) {
  EXPECT_EQ(window_label("org.vinegarhq.Sober", "sober", ""), "org.vinegarhq.Sober");
  EXPECT_EQ(window_label("", "firefox", "firefox.desktop"), "firefox");
  EXPECT_EQ(window_label("", "", "org.kde.konsole"), "org.kde.konsole");
  EXPECT_EQ(window_label("", "", ""), "no window");
  EXPECT_EQ(window_label("evil\n[focus] Resumed", "", ""), "evil?[focus] Resumed");
  EXPECT_EQ(window_label(std::string(500, 'x'), "", "").size(), 96u);
}

// The session × focus × policy table: keys only when both allow them.
TEST(FocusRules, SessionFocusPolicyTable) {
  struct Case {
    bool session;
    FocusPolicy policy;
    FocusStatus status;
    bool own_counts;
    bool keys;
  };
  const Case cases[] = {
      // auto: the focus decides where a source answers, nothing stops keys where none does.
      {true, FocusPolicy::auto_, FocusStatus::game, false, true},
      {true, FocusPolicy::auto_, FocusStatus::other, false, false},
      {true, FocusPolicy::auto_, FocusStatus::lost, false, false},
      {true, FocusPolicy::auto_, FocusStatus::unavailable, false, true},
      {true, FocusPolicy::auto_, FocusStatus::own, false, false},
      {true, FocusPolicy::auto_, FocusStatus::own, true, true},
      // strict: never without a source that answered.
      {true, FocusPolicy::strict, FocusStatus::game, false, true},
      {true, FocusPolicy::strict, FocusStatus::other, false, false},
      {true, FocusPolicy::strict, FocusStatus::lost, false, false},
      {true, FocusPolicy::strict, FocusStatus::unavailable, false, false},
      {true, FocusPolicy::strict, FocusStatus::own, true, true},
      // off: the focus is not looked at.
      {true, FocusPolicy::off, FocusStatus::other, false, true},
      {true, FocusPolicy::off, FocusStatus::lost, false, true},
      {true, FocusPolicy::off, FocusStatus::unavailable, false, true},
      // A session that forbids keys wins over every focus.
      {false, FocusPolicy::auto_, FocusStatus::game, false, false},
      {false, FocusPolicy::auto_, FocusStatus::unavailable, false, false},
      {false, FocusPolicy::off, FocusStatus::other, false, false},
      {false, FocusPolicy::strict, FocusStatus::game, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(keys_allowed(c.session, c.policy, c.status, c.own_counts), c.keys)
        << "session " << c.session << " policy " << config::to_string(c.policy) << " status "
        << static_cast<int>(c.status) << " own " << c.own_counts;
    // The pause text is there exactly when the focus stops keys.
    const FocusState state{c.status, "X11 (EWMH)", "firefox", "sway"};
    EXPECT_EQ(focus_pause_text(c.policy, state, c.own_counts).empty(),
              focus_allows_keys(c.policy, c.status, c.own_counts));
  }
}

TEST(FocusRules, LogAndStatusTexts) {
  const FocusState other{FocusStatus::other, "X11 (EWMH)", "firefox", "openbox"};
  EXPECT_EQ(focus_log_line(FocusPolicy::auto_, other, false),
            "[focus] Paused: Sober does not have the focus (now: firefox)");
  const FocusState none{FocusStatus::unavailable, "", "", "GNOME (Wayland)"};
  EXPECT_EQ(focus_log_line(FocusPolicy::auto_, none, false),
            "[focus] Focus suspend unavailable on GNOME (Wayland): keys go to whichever window has the focus");
  EXPECT_EQ(focus_status_text(FocusPolicy::auto_, none, false),
            "Focus suspend unavailable on GNOME (Wayland): keys go to whichever window has the focus");
  EXPECT_EQ(focus_pause_text(FocusPolicy::strict, none, false), "Paused (focus unknown, policy strict)");
  // Where the player can make the desktop answer, the texts say how.
  const FocusState off{FocusStatus::unavailable, "", "", "GNOME (Wayland)", "Turn on the extension: gnome-extensions enable x"};
  EXPECT_EQ(focus_status_text(FocusPolicy::auto_, off, false),
            "Focus suspend unavailable on GNOME (Wayland): keys go to whichever window has the focus. Turn on the "
            "extension: gnome-extensions enable x");
  EXPECT_EQ(focus_log_line(FocusPolicy::auto_, off, false),
            "[focus] " + focus_status_text(FocusPolicy::auto_, off, false));
  EXPECT_NE(focus_status_text(FocusPolicy::strict, off, false).find(": strict policy, no keys. Turn on the extension"),
            std::string::npos);
  const FocusState lost{FocusStatus::lost, "KWin script", "", "KDE (Wayland)"};
  EXPECT_EQ(focus_pause_text(FocusPolicy::auto_, lost, false), "Paused (focus state unknown)");
  EXPECT_NE(focus_log_line(FocusPolicy::auto_, lost, false).find("focus state unknown"), std::string::npos);
  EXPECT_EQ(focus_status_text(FocusPolicy::auto_, {FocusStatus::game, "X11 (EWMH)", "sober", ""}, false),
            "Sober has the focus · X11 (EWMH)");
}

}  // namespace
}  // namespace kv::engine
