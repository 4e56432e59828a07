#pragma once
// A Dear ImGui context without a window: fonts built in memory, mouse and key
// input fed through ImGuiIO, frames run and thrown away.

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

#include <imgui.h>

#include "config/app_config.h"
#include "support/temp_dir.h"
#include "ui/base/background_jobs.h"
#include "ui/base/config_saver.h"
#include "ui/base/input_event.h"
#include "ui/base/layout.h"
#include "ui/pages/page.h"
#include "ui/widgets/toolkit_compat.h"

namespace kv::ui::testing {

// A test whose configuration folder ($XDG_CONFIG_HOME) is a fresh temporary
// folder, so whatever the App saves lands there.
class TempConfigTest : public ::testing::Test {
 protected:
  kv::test::TempDir dir_;
  kv::test::ScopedEnv config_home_{"XDG_CONFIG_HOME", dir_.path().string()};
};

// Runs `frame` until `idle` holds (the App's background jobs have ended and
// been collected), at most 10 s; false when they were still running.
bool run_until_idle(const std::function<void()>& frame, const std::function<bool()>& idle);

class HeadlessUi;

// Key and mouse-button events as the window shell records them.
[[nodiscard]] InputEvent key(int code, const char* name, bool pressed = true, bool repeat = false);
[[nodiscard]] InputEvent button(int code, const char* name, bool pressed = true);

// A press and release at (x, y), each over a frame run by `run_frame`, the
// pointer left where it was.
void press_at(HeadlessUi& ui, float x, float y, const std::function<void()>& run_frame);
// The one click of the headless tests: the pointer moves to (x, y), presses
// and releases, each over a frame run by `run_frame`, then leaves the window
// and one more frame shows what the click made.
void click_at(HeadlessUi& ui, float x, float y, const std::function<void()>& run_frame);
// Lays out a frame, then clicks the centre of the widget recorded under
// `label` (ui/widgets/widgets.h, find_item_rect); false when it was not drawn.
[[nodiscard]] bool click(HeadlessUi& ui, std::string_view label, const std::function<void()>& run_frame);

class HeadlessUi {
 public:
  HeadlessUi(float width = 1397, float height = 761);
  ~HeadlessUi();
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // Runs one frame with `body` inside a full-size window.
  void frame(const std::function<void()>& body);
  // Runs one frame with `body` alone (it opens its own windows).
  void raw_frame(const std::function<void()>& body);

  void mouse_at(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
  void mouse_down(bool down) { ImGui::GetIO().MouseDown[0] = down; }
  // Keyboard navigation on, as in the window.
  void enable_keyboard();
  // Keys and modifiers go down and up the way the toolkit release takes them
  // (ui/widgets/toolkit_compat.h): never write io.KeysDown or io.KeyCtrl here.
  void key(ImGuiKey key, bool down) { compat::feed_key(ImGui::GetIO(), key, down); }
  void modifier(compat::Modifier modifier, bool down) { compat::feed_modifier(ImGui::GetIO(), modifier, down); }
  // One press and release of `key` over two frames run by `run_frame`.
  void press(ImGuiKey key, const std::function<void()>& run_frame);

 private:
  ImGuiContext* ctx_;
  float w_, h_;
};

// One page drawn alone, the way the App draws it: finished jobs collected,
// then the page in a root window over the layout's panels, with a context of
// its own. Declare what the page was given before the harness (the jobs,
// dropped first, may hold it) and the page after it.
class PageHarness {
 public:
  explicit PageHarness(config::AppConfig config = {});

  [[nodiscard]] PageContext context();
  // One frame of `page` over the panels of `tab` (item rectangles cleared first).
  void frame(Page& page, Tab tab, SoberSubpage subpage = SoberSubpage::launcher);
  // Runs frames until no job is running or waiting to be collected (10 s at most).
  [[nodiscard]] bool settle(const std::function<void()>& run_frame);

  HeadlessUi ui;
  config::AppConfig config;
  ConfigSaver saver;
  // Last: dropped first.
  BackgroundJobs jobs;
};

}  // namespace kv::ui::testing
