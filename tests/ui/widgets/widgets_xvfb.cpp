// The keyboard on a slider in the real window: the arrows step a slider the
// pointer focused (Shift for ten steps), Ctrl+click types a value.

#include <string>

#include "config/app_config.h"
#include "xvfb_support.h"

namespace kv::ui::testing {
namespace {

TEST_F(XvfbWindow, SliderTakesArrowsAndATypedValue) {
  const auto arm = locate(Tab::clash, "Arm Delay");  // 0..300 ms, one step = 3 ms
  ASSERT_TRUE(arm);
  start_program();
  const auto window = open_window("slider_keys_start");
  ASSERT_TRUE(window);
  auto arm_ms = [&] { return config::load_config(config_file()).arm_ms; };
  auto wait_arm = [&](std::uint32_t want) { return kv::test::eventually([&] { return arm_ms() == want; }, 20000ms, kWindowPoll); };

  // A click at a third of the track: 100 ms, and the slider has the focus.
  const float x = arm->left + 8.0f + (arm->right - arm->left - 16.0f) / 3.0f;
  click(static_cast<int>(x), static_cast<int>(arm->centre_y()));
  ASSERT_TRUE(wait_arm(100)) << "the click set " << arm_ms();

  // Each key is held as a hand would hold it, long enough to span a frame of
  // the software renderer; the toolkit may then repeat it, so a press moves
  // by a whole number of steps, at least one: 3 ms, or 30 ms with Shift.
  auto hold = [&](const std::string& key) {
    ASSERT_TRUE(run({"xdotool", "keydown", key}));
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(run({"xdotool", "keyup", key}));
  };
  struct Key {
    const char* key;
    bool shift;
    int direction;
  } keys[] = {{"Right", false, 1}, {"Right", true, 1}, {"Left", false, -1}, {"Left", true, -1}};
  for (const Key& k : keys) {
    const long before = arm_ms();
    if (k.shift) {
      ASSERT_TRUE(run({"xdotool", "keydown", "shift"}));
    }
    hold(k.key);
    if (k.shift) {
      ASSERT_TRUE(run({"xdotool", "keyup", "shift"}));
    }
    EXPECT_TRUE(kv::test::eventually([&] { return static_cast<long>(arm_ms()) != before; }, 20000ms, kWindowPoll))
        << (k.shift ? "shift+" : "") << k.key << " did not move Arm Delay from " << before;
    std::this_thread::sleep_for(1s);  // a repeat may still land; the last saved value counts
    const long after = static_cast<long>(arm_ms());
    const long moved = (after - before) * k.direction;
    const long step = k.shift ? 30 : 3;
    // Repeats of a held key may run the slider into either end of its range.
    const bool at_end = after == 0 || after == 300;
    EXPECT_TRUE(moved >= step || (at_end && moved > 0)) << (k.shift ? "shift+" : "") << k.key << " from " << before;
    EXPECT_TRUE(moved % step == 0 || at_end)
        << (k.shift ? "shift+" : "") << k.key << " moved " << moved << " from " << before;
  }

  // Ctrl+click opens a box on the track; the typed number becomes the value.
  ASSERT_TRUE(run({"xdotool", "mousemove", std::to_string(static_cast<int>(arm->right - 40.0f)),
                   std::to_string(static_cast<int>(arm->centre_y()))}));
  ASSERT_TRUE(run({"xdotool", "keydown", "ctrl"}));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(run({"xdotool", "mousedown", "1"}));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(run({"xdotool", "mouseup", "1"}));
  ASSERT_TRUE(run({"xdotool", "keyup", "ctrl"}));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(run({"xdotool", "type", "--delay", "300", "42"}));
  hold("Return");

  EXPECT_TRUE(wait_arm(42)) << "typing 42 left Arm Delay at " << arm_ms();
}

}  // namespace
}  // namespace kv::ui::testing
