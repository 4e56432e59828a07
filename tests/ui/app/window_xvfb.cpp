// The real window on a virtual X server: it opens at its fixed size, every
// tab can be clicked, each page paints something, and the close button ends
// the program with status 0. Screenshots stay in the build folder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "headless.h"
#include "xvfb_support.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "ui/app/app.h"

namespace kv::ui {
namespace {

using namespace kv::ui::testing;
using namespace std::chrono_literals;

TEST_F(XvfbWindow, OpensAtFixedSizeSwitchesEveryTabAndClosesCleanly) {
  for (const auto& [k, v] : env()) ::setenv(k.c_str(), v.c_str(), 1);
  const auto tabs = expected_tab_centres();
  start_program();
  // Found, focused and painting (open_window says which step failed, and how
  // the program stands).
  const auto window = open_window("tab_0_clash");
  ASSERT_TRUE(window) << "no window titled \"Korvanteth v3\" appeared";
  const auto info = run({"xwininfo", "-id", *window});
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Width: 1397"), std::string::npos) << *info;
  EXPECT_NE(info->find("Height: 761"), std::string::npos) << *info;

  // The selected tab's fill fades in over the frames after the first one.
  std::optional<Rgb> previous;
  const auto first_until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < first_until) {
    previous = screenshot(*window, "tab_0_clash");
    if (previous && previous->variance() > 4.0 && brightest_tab(*previous, tabs) == 0) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_TRUE(previous);
  const char* names[kTabCount] = {"tab_0_clash", "tab_1_sober", "tab_2_mods", "tab_3_studio", "tab_4_system"};
  auto check_page = [&](const Rgb& shot, const char* name) {
    EXPECT_GT(shot.variance(), 4.0) << name << " looks blank";
    // Header glass against the bare background between header and columns.
    double diff = 0;
    for (int ch = 0; ch < 3; ++ch)
      diff += std::abs(shot.mean(300, 30, 1100, 64, ch) - shot.mean(300, 79, 1100, 86, ch));
    EXPECT_GT(diff, 3.0) << name << ": header does not stand out from the background";
  };
  check_page(*previous, names[0]);
  EXPECT_EQ(brightest_tab(*previous, tabs), 0);

  for (int t = 1; t < kTabCount; ++t) {
    click(static_cast<int>(tabs[t][0]), static_cast<int>(tabs[t][1]));
    std::optional<Rgb> shot;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      shot = screenshot(*window, names[t]);
      if (shot && shot->column_difference(*previous) > 0.5) break;
      std::this_thread::sleep_for(1s);
    }
    ASSERT_TRUE(shot);
    EXPECT_GT(shot->column_difference(*previous), 0.5) << names[t] << ": the page did not change";
    // The selection fades over a few frames: wait until the clicked tab is
    // drawn selected, or the deadline, for the settled page.
    const auto settle_until = std::chrono::steady_clock::now() + 15s;
    while (brightest_tab(*shot, tabs) != t && std::chrono::steady_clock::now() < settle_until) {
      std::this_thread::sleep_for(500ms);
      if (auto settled = screenshot(*window, names[t])) shot = std::move(settled);
    }
    check_page(*shot, names[t]);
    EXPECT_EQ(brightest_tab(*shot, tabs), t) << names[t] << ": another tab is drawn selected";
    previous = std::move(shot);
  }

  // The close button sits at the right end of the header.
  click(1377 - 18 - 15, 47);
  const platform::ExitStatus st = program_.wait(60000ms);
  EXPECT_FALSE(st.timed_out) << "the window did not close";
  EXPECT_TRUE(st.success()) << "exit code " << st.code << " signal " << st.signal;
}

// On a Wayland desktop the program finds both WAYLAND_DISPLAY and DISPLAY
// (XWayland). GLFW 3.4 would take Wayland, where the frameless window cannot
// be moved; the window opens on the X server as with GLFW 3.3. A headless
// Weston stands in for the Wayland desktop.
TEST_F(XvfbWindow, OpensOnTheXServerWhenAWaylandDisplayIsNamedToo) {
  if (!platform::find_on_path("weston")) GTEST_SKIP() << "weston is not installed";
  const fs::path runtime = fs::temp_directory_path() / ("kv_ui_wayland_" + std::to_string(::getpid()));
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const std::string socket = "kv-wayland-0";
  platform::SpawnOptions wo;
  wo.in = platform::Stream::Null;
  wo.out = platform::Stream::Null;
  wo.err = platform::Stream::Null;
  wo.env = {{"XDG_RUNTIME_DIR", runtime.string()}};
  auto weston = platform::spawn_process(
      {"weston", "--backend=headless-backend.so", "--socket=" + socket, "--idle-time=0"}, wo);
  ASSERT_TRUE(weston) << weston.error();
  struct Stop {
    platform::ChildProcess& child;
    fs::path folder;
    ~Stop() {
      child.signal(SIGTERM);
      (void)child.wait(10000ms);
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } stop{*weston, runtime};
  ASSERT_TRUE(kv::test::eventually([&] { return fs::exists(runtime / socket); }, 30000ms, 100ms))
      << "Weston never opened its socket";

  extra_env_ = {{"XDG_RUNTIME_DIR", runtime.string()}, {"WAYLAND_DISPLAY", socket}};
  start_program();
  const auto window = open_window("wayland_named_too");
  ASSERT_TRUE(window) << "the window did not open on the X server";
  const auto info = run({"xwininfo", "-id", *window});
  ASSERT_TRUE(info);
  EXPECT_NE(info->find("Width: 1397"), std::string::npos) << *info;
}

}  // namespace
}  // namespace kv::ui
