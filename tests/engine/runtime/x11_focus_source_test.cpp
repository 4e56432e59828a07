// The X11 focus source: its parsers, a missing server, and the gamescope
// source against an X server whose root carries gamescope's
// GAMESCOPE_FOCUSED_WINDOW. gamescope itself cannot run here
// (Mesa's software Vulkan lacks the DRM extensions it needs): the test writes
// the property on an Xvfb root as gamescope does, with two real X windows.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <tuple>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/focus_watch.h"
#include "engine/runtime/x11_focus_source.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/focus_states.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace kv::engine {
namespace {

using namespace std::chrono_literals;

TEST(FocusX11, ParsesWmClassAndSupportedAtoms) {
  EXPECT_EQ(parse_wm_class(std::string_view("xterm\0sober\0", 12)), (X11WmClass{"xterm", "sober"}));
  EXPECT_EQ(parse_wm_class(std::string_view("sober\0org.vinegarhq.Sober", 25)),
            (X11WmClass{"sober", "org.vinegarhq.Sober"}));
  EXPECT_EQ(parse_wm_class(std::string_view("only-instance", 13)), (X11WmClass{"only-instance", ""}));
  EXPECT_EQ(parse_wm_class(std::string_view("a\0b\0c\0", 6)), (X11WmClass{"a", "b"}));
  EXPECT_EQ(parse_wm_class({}), (X11WmClass{}));
  const std::uint32_t atoms[] = {301, 302, 377};
  EXPECT_TRUE(ewmh_supports(atoms, 377));
  EXPECT_FALSE(ewmh_supports(atoms, 378));
  EXPECT_FALSE(ewmh_supports({}, 377));
  EXPECT_FALSE(ewmh_supports(atoms, 0));
}

TEST(FocusX11, NoServerIsAnErrorNotAnExit) {
  auto opened = open_x11_ewmh(":987654");
  ASSERT_FALSE(opened.has_value());
  EXPECT_NE(opened.error().text.find("cannot connect"), std::string::npos) << opened.error().text;
  EXPECT_FALSE(opened.error().gamescope);
}

class GamescopeRoot {
 public:
  static std::optional<std::string> missing_tool() {
    for (const char* tool : {"Xvfb", "xterm", "xdotool", "xprop"}) {
      if (!platform::find_on_path(tool)) return tool;
    }
    return std::nullopt;
  }
  ~GamescopeRoot() {
    for (platform::ChildProcess* child : {&sober_, &other_, &xvfb_}) {
      if (!child->running()) continue;
      child->signal(SIGTERM);
      if (child->wait(5000ms).timed_out) (void)child->wait();
    }
  }

  std::expected<void, std::string> start() {
    auto xvfb = test::start_xvfb("640x480x24");
    if (!xvfb) return std::unexpected("Xvfb: " + xvfb.error());
    xvfb_ = std::move(xvfb->process);
    display_ = xvfb->display;
    for (auto [cls, child, id] : {std::tuple{"sober", &sober_, &sober_window_},
                                  std::tuple{"notsober", &other_, &other_window_}}) {
      platform::SpawnOptions o;
      o.in = platform::Stream::Null;
      o.out = platform::Stream::Null;
      o.err = platform::Stream::Null;
      o.env = env();
      auto term = platform::spawn_process({"xterm", "-class", cls, "-e", "sleep", "600"}, o);
      if (!term) return std::unexpected(std::string("xterm: ") + term.error());
      *child = std::move(*term);
      auto found = run({"xdotool", "search", "--sync", "--class", std::string("^") + cls + "$"});
      if (!found || found->empty()) return std::unexpected(std::string("no window of class ") + cls + " appeared");
      *id = found->substr(0, found->find('\n'));
    }
    return {};
  }

  // Writes the root's GAMESCOPE_FOCUSED_WINDOW as gamescope does (CARDINAL).
  [[nodiscard]] bool focus(const std::string& window) const {
    return run({"xprop", "-root", "-f", "GAMESCOPE_FOCUSED_WINDOW", "32c", "-set", "GAMESCOPE_FOCUSED_WINDOW", window})
        .has_value();
  }

  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] const std::string& sober_window() const { return sober_window_; }
  [[nodiscard]] const std::string& other_window() const { return other_window_; }

 private:
  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"DISPLAY", display_}, {"HOME", home_.path().string()}};
  }
  std::optional<std::string> run(const std::vector<std::string>& argv) const {
    platform::RunOptions o;
    o.capture_stdout = true;
    o.timeout = 20s;
    o.env = env();
    auto r = platform::run_process(argv, o);
    if (!r || !r->status.success()) return std::nullopt;
    return r->out;
  }

  test::TempDir home_;
  platform::ChildProcess xvfb_;
  platform::ChildProcess sober_;
  platform::ChildProcess other_;
  std::string display_;
  std::string sober_window_;
  std::string other_window_;
};

TEST(FocusDesktop, GamescopeRootPropertyIsFollowed) {
  if (auto missing = GamescopeRoot::missing_tool())
    GTEST_SKIP() << *missing << " is not installed (scripts/setup.sh --test installs it)";
  GamescopeRoot root;
  auto started = root.start();
  ASSERT_TRUE(started.has_value()) << started.error();

  // No property yet: not gamescope's root, and no window manager either.
  auto not_yet = open_x11_gamescope(root.display());
  ASSERT_FALSE(not_yet);
  EXPECT_NE(not_yet.error().text.find("GAMESCOPE_FOCUSED_WINDOW"), std::string::npos) << not_yet.error().text;

  ASSERT_TRUE(root.focus(root.other_window()));
  test::FocusStates states;
  FocusWatchOptions o;
  o.environment = {root.display(), "gamescope-0", "", true};
  auto watch = FocusWatch::start(states.callback(), std::move(o));
  ASSERT_TRUE(watch.has_value()) << watch.error();
  ASSERT_TRUE(states.wait_for(FocusStatus::other, "notsober")) << states.describe();
  EXPECT_EQ(states.last()->source, "gamescope");
  EXPECT_EQ(states.last()->desktop, "gamescope");

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(root.focus(root.sober_window()));
    ASSERT_TRUE(states.wait_for(FocusStatus::game, "sober")) << "round " << round << ": " << states.describe();
    // gamescope writes 0 while no window has the focus.
    ASSERT_TRUE(root.focus("0"));
    ASSERT_TRUE(states.wait_for(FocusStatus::other, "no window")) << "round " << round << ": " << states.describe();
    ASSERT_TRUE(root.focus(root.other_window()));
    ASSERT_TRUE(states.wait_for(FocusStatus::other, "notsober")) << "round " << round << ": " << states.describe();
  }
  watch->stop();

  // A gamescope root the environment did not announce is served all the same.
  const FocusSelection found = select_focus_source({root.display(), "", "", false}, default_focus_factories());
  ASSERT_TRUE(found.source) << (found.tried.empty() ? "" : found.tried[0]);
  EXPECT_EQ(found.source->kind(), FocusSourceKind::gamescope);
  EXPECT_FALSE(found.unsupported);
}

}  // namespace
}  // namespace kv::engine
