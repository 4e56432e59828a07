// The X11 source on XWayland under the real sway 1.7: wlroots sets
// _NET_ACTIVE_WINDOW on XWayland's root to the focused X window, and to None
// when a native Wayland window takes the focus.

#include <gtest/gtest.h>
#include <pwd.h>

#include "engine/runtime/x11_focus_source.h"
#include "support/desktop.h"

namespace kv::engine {
namespace {

using test::FocusReader;
using test::Sway;

constexpr const char* kOther = "org.example.Editor";

bool x_window_of_class(const FocusReport& r, const std::string& wm_class) {
  return r.has_window && r.window.wm_class == wm_class;
}

TEST(X11FocusSourceOnSway, FollowsXWaylandAndSaysNoneForAWaylandWindow) {
  auto sway = Sway::start();
  ASSERT_TRUE(sway) << sway.error();
  // XWayland lets in clients of sway's user only: let this process in too.
  // (xhost is XWayland's first client: it also starts it.)
  platform::RunOptions ro;
  ro.env = (*sway)->client_env();
  ro.timeout = std::chrono::seconds(30);
  ro.capture_stderr = true;
  auto granted = platform::run_process(Sway::as_sway_user({"xhost", fmt::format("+si:localuser:{}", ::getpwuid(::geteuid())->pw_name)}), ro);
  ASSERT_TRUE(granted && granted->status.success()) << (granted ? granted->err : granted.error());

  auto other = test::wayland_client(kOther, (*sway)->client_env());
  test::ShownClient xterm(Sway::as_sway_user({"xterm", "-class", "sober", "-e", "sleep", "120"}), (*sway)->client_env());
  // wlroots' window manager is up once XWayland's root lists
  // _NET_ACTIVE_WINDOW; the xterm, mapped last, has the focus.
  std::unique_ptr<FocusSource> source;
  std::string last_error;
  ASSERT_TRUE(test::eventually(
      [&] {
        auto opened = open_x11_ewmh((*sway)->x_display());
        if (!opened) {
          last_error = opened.error().text;
          return false;
        }
        source = std::move(*opened);
        return true;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50)))
      << last_error;
  FocusReader reader(*source);
  ASSERT_TRUE(reader.wait_for([](const FocusReport& r) { return x_window_of_class(r, "sober"); })) << reader.describe();

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE((*sway)->command(fmt::format("[app_id=\"{}\"] focus", kOther)));
    ASSERT_TRUE(reader.wait_for_none()) << "round " << round << ": " << reader.describe();
    ASSERT_TRUE((*sway)->command("[class=\"sober\"] focus"));
    ASSERT_TRUE(reader.wait_for([](const FocusReport& r) { return x_window_of_class(r, "sober"); }))
        << "round " << round << ": " << reader.describe();
  }
}

}  // namespace
}  // namespace kv::engine
