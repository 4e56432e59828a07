#include "engine/runtime/focus_watch.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "engine/runtime/fake_focus_source.h"
#include "engine/runtime/x11_desktop.h"
#include "engine/runtime/x11_focus_source.h"
#include "support/eventually.h"
#include "support/focus_states.h"
#include "support/temp_dir.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;

// ---- the selection ------------------------------------------------------------

struct SelectionCase {
  const char* name;
  FocusEnvironment env;
  std::vector<FocusSourceKind> answering;  // kinds whose factory opens
  std::optional<FocusSourceKind> chosen;
  bool partial;
  bool unsupported;
  std::string desktop;
  std::vector<FocusSourceKind> asked;  // factories opened, in order
};

TEST(FocusSelection, ChoosesTheSourceFromTheSession) {
  using K = FocusSourceKind;
  const SelectionCase cases[] = {
      {"X11 session", {":0", "", "XFCE", false}, {K::x11_ewmh}, K::x11_ewmh, false, false, "XFCE (X11)", {K::x11_ewmh}},
      {"X11 without a window manager that tells", {":0", "", "", false}, {}, std::nullopt, false, false,
       "this desktop (X11)", {K::x11_ewmh}},
      {"KDE on Wayland: the script", {":1", "wayland-0", "KDE", false}, {K::kwin_script, K::x11_ewmh}, K::kwin_script,
       false, false, "KDE (Wayland)", {K::kwin_script}},
      {"KDE with KWin not answering: XWayland's root", {":1", "wayland-0", "KDE", false}, {K::x11_ewmh}, K::x11_ewmh,
       true, false, "KDE (Wayland)", {K::kwin_script, K::x11_ewmh}},
      {"sway: the foreign toplevel, XWayland not needed", {":0", "wayland-1", "sway", false},
       {K::wlr_foreign_toplevel, K::x11_ewmh}, K::wlr_foreign_toplevel, false, false, "sway (Wayland)",
       {K::wlr_foreign_toplevel}},
      {"a compositor without the protocol, no XWayland", {"", "wayland-1", "river", false}, {}, std::nullopt, false,
       false, "river (Wayland)", {K::wlr_foreign_toplevel}},
      {"GNOME on Wayland: the extension", {":0", "wayland-0", "ubuntu:GNOME", false},
       {K::gnome_shell, K::x11_ewmh, K::wlr_foreign_toplevel}, K::gnome_shell, false, false, "GNOME (Wayland)",
       {K::gnome_shell}},
      {"GNOME on Wayland without the extension: only XWayland", {":0", "wayland-0", "ubuntu:GNOME", false},
       {K::x11_ewmh, K::wlr_foreign_toplevel}, K::x11_ewmh, true, false, "GNOME (Wayland)",
       {K::gnome_shell, K::x11_ewmh}},
      {"COSMIC without XWayland", {"", "wayland-0", "COSMIC", false}, {K::wlr_foreign_toplevel}, std::nullopt, false,
       false, "COSMIC (Wayland)", {}},
      {"gamescope by its environment: its own root property", {":0", "gamescope-0", "", true},
       {K::gamescope, K::x11_ewmh}, K::gamescope, false, false, "gamescope", {K::gamescope}},
      {"gamescope's root not answering", {":0", "gamescope-0", "", true}, {K::x11_ewmh}, std::nullopt, false, false,
       "gamescope", {K::gamescope}},
      {"no display at all", {"", "", "", false}, {K::x11_ewmh}, std::nullopt, false, false, "this desktop", {}},
  };
  for (const SelectionCase& c : cases) {
    std::vector<FocusSourceKind> asked;
    std::vector<FocusSourceFactory> factories;
    for (const K kind : {K::kwin_script, K::wlr_foreign_toplevel, K::gnome_shell, K::gamescope, K::x11_ewmh}) {
      const bool answers = std::find(c.answering.begin(), c.answering.end(), kind) != c.answering.end();
      factories.push_back({kind, [&asked, kind, answers](const FocusEnvironment&) -> FocusOpenResult {
                             asked.push_back(kind);
                             if (!answers) return std::unexpected(FocusOpenError{"no"});
                             int p[2];
                             if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
                             ::close(p[1]);
                             return std::make_unique<test::PipeFocusSource>(kind, platform::UniqueFd(p[0]), "-",
                                                                            nullptr);
                           }});
    }
    const FocusSelection s = select_focus_source(c.env, factories);
    EXPECT_EQ(s.source ? std::optional<K>(s.source->kind()) : std::nullopt, c.chosen) << c.name;
    EXPECT_EQ(s.partial, c.partial) << c.name;
    EXPECT_EQ(s.unsupported, c.unsupported) << c.name;
    EXPECT_EQ(s.desktop, c.desktop) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
}

TEST(FocusSelection, GamescopesRootAndMissingFactoriesAreSaidSo) {
  const FocusEnvironment env{":0", "", "", false};
  std::vector<FocusSourceFactory> gamescope{{FocusSourceKind::x11_ewmh, [](const FocusEnvironment&) -> FocusOpenResult {
                                               return std::unexpected(FocusOpenError{"gamescope", true});
                                             }}};
  const FocusSelection s = select_focus_source(env, gamescope);
  EXPECT_FALSE(s.source);
  EXPECT_TRUE(s.unsupported);
  EXPECT_EQ(s.desktop, "gamescope");

  // GNOME Shell without the extension: what would make it answer is kept,
  // while XWayland's root serves meanwhile.
  std::vector<FocusSourceFactory> gnome{
      {FocusSourceKind::gnome_shell,
       [](const FocusEnvironment&) -> FocusOpenResult {
         return std::unexpected(FocusOpenError{"not running", false, "Turn it on", "gnome-extensions enable x"});
       }},
      {FocusSourceKind::x11_ewmh, [](const FocusEnvironment&) -> FocusOpenResult {
         return std::unexpected(FocusOpenError{"no window manager"});
       }}};
  const FocusSelection g = select_focus_source({":0", "wayland-0", "GNOME", false}, gnome);
  EXPECT_FALSE(g.source);
  EXPECT_FALSE(g.unsupported);
  EXPECT_EQ(g.remedy, "Turn it on");
  EXPECT_EQ(g.remedy_command, "gnome-extensions enable x");

  const FocusSelection none = select_focus_source({":0", "wayland-0", "KDE", false}, {});
  ASSERT_EQ(none.tried.size(), 2u);
  EXPECT_EQ(none.tried[0], "KWin script: not built in");
  EXPECT_EQ(none.tried[1], "X11 (EWMH): not built in");
}

// ---- the watch over a fake source -----------------------------------------------

FocusWatchOptions options_for(test::FakeFocusDesktop& desktop, const FocusEnvironment& env = {":5", "", "openbox", false}) {
  FocusWatchOptions o;
  o.environment = env;
  o.factories = {desktop.factory()};
  o.own_pid = 4242;
  return o;
}

std::string describe(const std::vector<FocusState>& seen) {
  std::string out;
  for (const FocusState& s : seen) out += std::to_string(static_cast<int>(s.status)) + ":" + s.window + " ";
  return out;
}

TEST(FocusWatch, FollowsEachChangeWithoutPolling) {
  test::FakeFocusDesktop desktop;
  test::FocusStates rec;
  auto watch = FocusWatch::start(rec.callback(), options_for(desktop));
  ASSERT_TRUE(watch.has_value()) << watch.error();
  // The first state is there when start returns.
  ASSERT_TRUE(rec.last());
  EXPECT_EQ(rec.last()->status, FocusStatus::game);
  EXPECT_EQ(rec.last()->source, "X11 (EWMH)");

  desktop.focus("|firefox|0");
  ASSERT_TRUE(rec.wait_for(FocusStatus::other)) << describe(rec.seen());
  EXPECT_EQ(rec.last()->window, "firefox");
  desktop.focus("|sober|0");
  ASSERT_TRUE(rec.wait_for(FocusStatus::game)) << describe(rec.seen());
  desktop.focus("-");
  ASSERT_TRUE(rec.wait_for(FocusStatus::other)) << describe(rec.seen());
  EXPECT_EQ(rec.last()->window, "no window");
  desktop.focus("io.github.korvanteth.Korvanteth||0");
  ASSERT_TRUE(rec.wait_for(FocusStatus::own)) << describe(rec.seen());
  desktop.focus("|xterm|4242");
  ASSERT_TRUE(test::eventually([&] { return rec.seen().size() == 6; })) << describe(rec.seen());
  EXPECT_EQ(rec.last()->status, FocusStatus::own) << "our own pid is our window";

  // A repeated focus is no news, and nothing is read while nothing comes.
  desktop.focus("|xterm|4242");
  ASSERT_TRUE(test::eventually([&] { return desktop.dispatches->load() >= 7; }));
  const int dispatched = desktop.dispatches->load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(desktop.dispatches->load(), dispatched) << "the watch read its source without anything coming";
  EXPECT_EQ(rec.seen().size(), 6u) << describe(rec.seen());
}

TEST(FocusWatch, CgroupOfTheWindowsProcessIsASecondKey) {
  test::TempDir proc;
  proc.file("777/cgroup", "0::/user.slice/app.slice/app-flatpak-org.vinegarhq.Sober-99.scope\n");
  proc.file("778/cgroup", "0::/user.slice/app.slice/app-flatpak-org.vinegarhq.SoberHelper-99.scope\n");
  test::FakeFocusDesktop desktop;
  desktop.first = "|wine|777";
  test::FocusStates rec;
  FocusWatchOptions o = options_for(desktop);
  o.proc_root = proc.path();
  auto watch = FocusWatch::start(rec.callback(), std::move(o));
  ASSERT_TRUE(watch.has_value());
  EXPECT_EQ(rec.last()->status, FocusStatus::game);
  desktop.focus("|wine|778");
  ASSERT_TRUE(rec.wait_for(FocusStatus::other)) << describe(rec.seen());
}

TEST(FocusWatch, ASourceThatWentAwayIsUnknownAndTriedAgain) {
  test::FakeFocusDesktop desktop;
  test::FocusStates rec;
  FocusWatchOptions o = options_for(desktop);
  o.retry_ns = 50'000'000;
  auto watch = FocusWatch::start(rec.callback(), std::move(o));
  ASSERT_TRUE(watch.has_value());
  desktop.answers = false;
  desktop.vanish();
  ASSERT_TRUE(rec.wait_for(FocusStatus::lost)) << describe(rec.seen());
  EXPECT_EQ(rec.last()->source, "X11 (EWMH)");
  // Tried again and again while it does not answer...
  ASSERT_TRUE(test::eventually([&] { return desktop.opens.load() >= 4; })) << desktop.opens.load();
  EXPECT_EQ(rec.last()->status, FocusStatus::lost);
  // ...and followed again once it does.
  desktop.first = "|firefox|0";
  desktop.answers = true;
  ASSERT_TRUE(rec.wait_for(FocusStatus::other)) << describe(rec.seen());
  desktop.focus("|sober|0");
  ASSERT_TRUE(rec.wait_for(FocusStatus::game)) << describe(rec.seen());
}

TEST(FocusWatch, NothingAnsweringIsUnavailableAndNotRetried) {
  test::FakeFocusDesktop desktop;
  desktop.answers = false;
  test::FocusStates rec;
  auto watch = FocusWatch::start(rec.callback(), options_for(desktop, {"", "wayland-0", "GNOME", false}));
  ASSERT_TRUE(watch.has_value());
  ASSERT_TRUE(rec.last());
  EXPECT_EQ(rec.last()->status, FocusStatus::unavailable);
  EXPECT_EQ(rec.last()->desktop, "GNOME (Wayland)");
  EXPECT_EQ(desktop.opens.load(), 0) << "GNOME has no source of that kind to ask";
  watch->stop();
}

// XWayland's root under a Wayland compositor sees only XWayland's windows: a
// Sober that is a native Wayland client is not "never focused" but out of
// this source's sight.
TEST(FocusWatch, XWaylandAloneCannotSeeANativeWaylandSober) {
  test::FakeFocusDesktop desktop;
  desktop.first = "-";
  desktop.windows = {FocusWindow{"", "xterm", "xterm", "", 0}};
  test::FocusStates rec;
  auto watch = FocusWatch::start(rec.callback(), options_for(desktop, {":0", "wayland-0", "GNOME", false}));
  ASSERT_TRUE(watch.has_value());
  EXPECT_EQ(rec.last()->status, FocusStatus::unavailable);
  EXPECT_EQ(rec.last()->desktop, "GNOME (Wayland) with Sober as a Wayland client");

  test::FakeFocusDesktop xwayland_sober;
  xwayland_sober.first = "-";
  xwayland_sober.windows = {FocusWindow{"", "xterm", "xterm", "", 0}, FocusWindow{"", "sober", "sober", "", 0}};
  test::FocusStates rec2;
  auto watch2 = FocusWatch::start(rec2.callback(), options_for(xwayland_sober, {":0", "wayland-0", "GNOME", false}));
  ASSERT_TRUE(watch2.has_value());
  EXPECT_EQ(rec2.last()->status, FocusStatus::other) << "a Wayland window took the focus from Sober on XWayland";
  xwayland_sober.focus("|sober|0");
  ASSERT_TRUE(rec2.wait_for(FocusStatus::game));
}

// ---- a real X11 desktop ----------------------------------------------------------

// Xvfb, openbox and two xterms: the watch follows each switch of the focus
// made through the window manager, and survives the server going away.
TEST(FocusDesktop, X11WatchFollowsEachSwitchOfTheFocus) {
  if (auto missing = test::X11Desktop::missing_tool())
    GTEST_SKIP() << *missing << " is not installed (scripts/setup.sh --test installs it)";
  test::X11Desktop desktop;
  auto started = desktop.start();
  ASSERT_TRUE(started.has_value()) << started.error();

  test::FocusStates rec;
  FocusWatchOptions o;
  o.environment = {desktop.display(), "", "openbox", false};
  o.retry_ns = 100'000'000;
  auto watch = FocusWatch::start(rec.callback(), std::move(o));
  ASSERT_TRUE(watch.has_value()) << watch.error();
  ASSERT_TRUE(rec.last());
  EXPECT_NE(rec.last()->status, FocusStatus::unavailable) << "the X11 source did not answer: " << describe(rec.seen());

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(desktop.activate(desktop.other_window())) << "xdotool could not activate the other window";
    ASSERT_TRUE(test::eventually([&] { return rec.last()->status == FocusStatus::other && rec.last()->window == "notsober"; },
                                 10s))
        << "round " << round << ": " << describe(rec.seen());
    EXPECT_EQ(rec.last()->source, "X11 (EWMH)");
    ASSERT_TRUE(desktop.activate(desktop.sober_window())) << "xdotool could not activate Sober's window";
    ASSERT_TRUE(rec.wait_for(FocusStatus::game, 10s)) << "round " << round << ": " << describe(rec.seen());
  }

  desktop.kill_server();
  ASSERT_TRUE(rec.wait_for(FocusStatus::lost, 10s)) << describe(rec.seen());
  EXPECT_EQ(rec.last()->source, "X11 (EWMH)");
  watch->stop();
}

// A bare X server (no window manager): nothing names the active window, so
// the source does not count as an answer. gamescope's root carries
// GAMESCOPE_FOCUSED_WINDOW (set here by hand: gamescope itself cannot run on
// this machine's software Vulkan): unsupported, not "never focused".
TEST(FocusDesktop, X11RootWithoutEwmhOrOfGamescope) {
  for (const char* tool : {"Xvfb", "xprop"}) {
    if (!platform::find_on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup.sh --test installs it)";
  }
  auto xvfb = test::start_xvfb("320x240x24");
  ASSERT_TRUE(xvfb) << xvfb.error();
  auto bare = open_x11_ewmh(xvfb->display);
  ASSERT_FALSE(bare.has_value());
  EXPECT_FALSE(bare.error().gamescope);
  EXPECT_NE(bare.error().text.find("_NET_SUPPORTED"), std::string::npos) << bare.error().text;

  platform::RunOptions o;
  o.env = {{"DISPLAY", xvfb->display}};
  o.timeout = std::chrono::seconds(20);
  auto set = platform::run_process(
      {"xprop", "-root", "-f", "GAMESCOPE_FOCUSED_WINDOW", "32c", "-set", "GAMESCOPE_FOCUSED_WINDOW", "4194305"}, o);
  ASSERT_TRUE(set && set->status.success());
  auto gamescope = open_x11_ewmh(xvfb->display);
  ASSERT_FALSE(gamescope.has_value());
  EXPECT_TRUE(gamescope.error().gamescope) << gamescope.error().text;

  // The watch then follows gamescope's own property instead (the window
  // it names does not exist here: no window).
  test::FocusStates rec;
  FocusWatchOptions w;
  w.environment = {xvfb->display, "", "", false};
  auto watch = FocusWatch::start(rec.callback(), std::move(w));
  ASSERT_TRUE(watch.has_value());
  EXPECT_EQ(rec.last()->status, FocusStatus::other) << describe(rec.seen());
  EXPECT_EQ(rec.last()->source, "gamescope");
  EXPECT_EQ(rec.last()->desktop, "gamescope");
  watch->stop();
  xvfb->process.signal(SIGTERM);
  (void)xvfb->process.wait(std::chrono::seconds(5));
}

}  // namespace
}  // namespace kv::engine
