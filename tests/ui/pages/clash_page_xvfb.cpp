// The Clash page in the real window: a profile chip saves the configuration,
// a start without /dev/uinput only logs, and the benchmark shows its line.

#include <filesystem>
#include <functional>

#include "config/app_config.h"
#include "xvfb_support.h"

namespace kv::ui::testing {
namespace {

struct Box {
  int x0, y0, x1, y1;
};

// Pixels in `b` whose colour passes `match`.
int count_pixels(const Rgb& shot, Box b, const std::function<bool(int, int, int)>& match) {
  int n = 0;
  for (int y = std::max(b.y0, 0); y < std::min(b.y1, 761); ++y) {
    for (int x = std::max(b.x0, 0); x < std::min(b.x1, 1397); ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 1397 + static_cast<std::size_t>(x)) * 3;
      if (match(shot.px[i], shot.px[i + 1], shot.px[i + 2])) ++n;
    }
  }
  return n;
}

// Pixels in `b` that changed strongly between two shots: text appearing or
// going, not the slow drift of the animated background.
int changed_pixels(const Rgb& a, const Rgb& b, Box box) {
  int n = 0;
  for (int y = box.y0; y < box.y1; ++y) {
    for (int x = box.x0; x < box.x1; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 1397 + static_cast<std::size_t>(x)) * 3;
      int d = 0;
      for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a.px[i + c] - b.px[i + c]));
      if (d > 60) ++n;
    }
  }
  return n;
}

bool is_green_text(int r, int g, int b) { return g > 150 && g > r + 60 && g > b + 40; }    // #4ADE80
bool is_amber(int r, int g, int b) { return r > 200 && g > 150 && b < 90 && r > g; }       // #FBBF24

TEST_F(XvfbWindow, ClashChipStartAndBenchmark) {
  // Where everything sits: one headless layout of the Clash page.
  const auto ramp = locate(Tab::clash, "Ramp");
  ASSERT_TRUE(ramp);
  const auto start = find_item_rect("Start Engine");
  const auto bench = find_item_rect("Run 0.35 s Precision Benchmark");
  const auto prebind = find_item_rect("Pre-Bind");
  const auto trigger = find_item_rect("cb_trig");
  ASSERT_TRUE(start && bench && prebind && trigger);
  ASSERT_EQ(config::load_config(config_file()).profile, config::Profile::auto_sync);

  start_program();
  const auto window = open_window("clash_page_start");
  ASSERT_TRUE(window);

  // A profile chip: the saved file follows.
  click_item(ramp);
  ASSERT_TRUE(kv::test::eventually([&] { return config::load_config(config_file()).profile == config::Profile::ramp; }, kWindowDeadline, kWindowPoll))
      << "config_v3.json never took the Ramp profile";
  EXPECT_EQ(config::load_config(config_file()).ramp_ms, 350u);

  // Regions of the page.
  const Box button{static_cast<int>(start->left) + 16, static_cast<int>(start->centre_y()) - 5,
                   static_cast<int>(start->left) + 48, static_cast<int>(start->centre_y()) + 5};
  const Box status_row{44, 110, 362, 140};  // "Live Output" and its status dot
  const Box last_bench{static_cast<int>(bench->left), static_cast<int>(bench->bottom) + 2,
                       static_cast<int>(bench->right), static_cast<int>(bench->bottom) + 44};
  const Box log{static_cast<int>(trigger->left) - 200, static_cast<int>(prebind->bottom) + 60,
                static_cast<int>(prebind->right), 714};

  std::optional<Rgb> before;
  ASSERT_TRUE(kv::test::eventually([&] { return (before = screenshot(*window, "clash_page_ramp")).has_value(); }, kWindowDeadline, kWindowPoll));
  auto accent_button = [&](const Rgb& shot) {
    return shot.mean(button.x0, button.y0, button.x1, button.y1, 2) < 90 &&
           shot.mean(button.x0, button.y0, button.x1, button.y1, 0) > 150;
  };
  ASSERT_TRUE(accent_button(*before)) << "the Start button shows the accent fill";
  EXPECT_EQ(count_pixels(*before, status_row, is_amber), 0) << "Standby, not Armed";
  EXPECT_EQ(count_pixels(*before, last_bench, is_green_text), 0) << "no benchmark yet";

  // Start without /dev/uinput: the engine logs its error line, the page stays in Standby.
  click_item(start);
  std::optional<Rgb> after_start;
  const bool logged = kv::test::eventually([&] {
    after_start = screenshot(*window, "clash_page_after_start");
    return after_start && changed_pixels(*before, *after_start, log) > 40;
  }, kWindowDeadline, kWindowPoll);
  ASSERT_TRUE(logged) << "the engine log did not change after Start Engine";
  // Give a wrongly started engine time to show itself, then look again.
  std::this_thread::sleep_for(1500ms);
  after_start = screenshot(*window, "clash_page_after_start");
  ASSERT_TRUE(after_start);
  EXPECT_TRUE(accent_button(*after_start)) << "the button turned into Stop Engine";
  EXPECT_EQ(count_pixels(*after_start, status_row, is_amber), 0) << "the status left Standby";
  EXPECT_EQ(config::load_config(config_file()).profile, config::Profile::ramp);

  // The benchmark: its green summary line appears under the button and its
  // log line in the console (the console shows it from the next frame on).
  click_item(bench);
  std::optional<Rgb> after_bench;
  int green = 0;
  int log_change = 0;
  const bool shown = kv::test::eventually([&] {
    after_bench = screenshot(*window, "clash_page_after_bench");
    if (!after_bench) return false;
    green = count_pixels(*after_bench, last_bench, is_green_text);
    log_change = changed_pixels(*after_start, *after_bench, log);
    return green > 30 && log_change > 40;
  }, kWindowDeadline, kWindowPoll);
  EXPECT_TRUE(shown) << "\"Last bench:\" pixels " << green << ", engine log pixels changed " << log_change;
  EXPECT_GT(green, 30) << "no \"Last bench:\" line under the benchmark button";
  EXPECT_GT(log_change, 40) << "no [bench] line in the engine log";
}

}  // namespace
}  // namespace kv::ui::testing
