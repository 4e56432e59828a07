#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include <imgui_internal.h>

#include "config/app_config.h"
#include "headless.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {
namespace {

using testing::HeadlessUi;

constexpr Rgba8 kAccent = rgb(0xD4, 0x82, 0x34);

// A slider over a full-width 1397-point window: its track row starts at
// y = label line height + item spacing.
struct SliderProbe {
  // Kept between frames, because SliderRow edits it in place; changed is overwritten by each run.
  float value = 0;
  bool changed = false;
  ImVec2 track_min, track_max;
  // Draws one frame. The track rectangle has to be read straight after SliderRow, since ImGui's
  // item queries refer to the last item submitted.
  void run(HeadlessUi& ui, float min, float max) {
    ui.frame([&] {
      changed = SliderRow("Speed", "x", value, min, max, kAccent);
      track_min = ImGui::GetItemRectMin();
      track_max = ImGui::GetItemRectMax();
    });
  }
};

// The first frame only measures the track. The pointer is then placed in a frame of its own before
// the button goes down, so the press lands on an item that is already hovered.
TEST(SliderRow, ClickAtFarLeftSetsExactlyMinAndDragPastRightSetsExactlyMax) {
  HeadlessUi ui;
  SliderProbe s;
  s.value = 0.7f;
  s.run(ui, 0.25f, 2.0f);
  const float cy = (s.track_min.y + s.track_max.y) * 0.5f;
  // One point in from the left lies within the 8-point end margin, so the position counts as 0 and
  // the value must be exactly 0.25, not slightly above it.
  ui.mouse_at(s.track_min.x + 1.0f, cy);
  s.run(ui, 0.25f, 2.0f);
  ui.mouse_down(true);
  s.run(ui, 0.25f, 2.0f);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.value, 0.25f);
  // Drag beyond the right end with the button held.
  ui.mouse_at(s.track_max.x + 300.0f, cy);
  // The pointer is now 300 points outside the track. The slider still follows it because the
  // button has stayed down since the press, and the value stops at 2.0.
  s.run(ui, 0.25f, 2.0f);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.value, 2.0f);
  ui.mouse_down(false);
  s.run(ui, 0.25f, 2.0f);
  // The release frame must not report a change, even though the pointer is still beyond the end.
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(s.value, 2.0f);
}

// A press counts as a change only if the value differs afterwards: here the pointer stands for 36
// and the value is already 36.
TEST(SliderRow, NoChangeReportedWhenValueAlreadyMatchesPointer) {
  HeadlessUi ui;
  SliderProbe s;
  s.value = 36.0f;
  s.run(ui, 0.0f, 36.0f);
  const float cy = (s.track_min.y + s.track_max.y) * 0.5f;
  ui.mouse_at(s.track_max.x - 2.0f, cy);  // inside the 8-point end margin: f = 1
  s.run(ui, 0.0f, 36.0f);
  ui.mouse_down(true);
  s.run(ui, 0.0f, 36.0f);
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(s.value, 36.0f);
  ui.mouse_down(false);
  s.run(ui, 0.0f, 36.0f);
}

TEST(SliderRow, ValueAtPointerTable) {
  struct Case {
    float x, expect;
  } cases[] = {{0.0f, 10.0f}, {8.0f, 10.0f}, {58.0f, 15.0f}, {108.0f, 20.0f}, {500.0f, 20.0f}};
  // The track starts at 0 and is 116 wide; 8 points at each end are margin, leaving 100 usable. So
  // x = 58 gives (58 - 8) / 100 = 0.5 and a value of 15, while 0 and 500 are clamped to 10 and 20.
  for (const auto& c : cases) EXPECT_FLOAT_EQ(slider_value_at(c.x, 0.0f, 116.0f, 10.0f, 20.0f), c.expect) << c.x;
}

TEST(GlassSwitch, ClickTogglesAndReportsChange) {
  HeadlessUi ui;
  bool value = false;
  bool changed = false;
  ImVec2 min, max;
  auto run = [&] {
    ui.frame([&] {
      changed = GlassSwitch("sw", value, kAccent);
      min = ImGui::GetItemRectMin();
      max = ImGui::GetItemRectMax();
    });
  };
  run();
  EXPECT_FLOAT_EQ(max.x - min.x, 46.0f);
  EXPECT_FLOAT_EQ(max.y - min.y, 25.0f);
  ui.mouse_at(min.x + 10, min.y + 10);
  run();
  // Two full clicks, first switching on and then off. The value flips on the release frame, and
  // the extra frame at the end of each pass shows that the change is reported once and not
  // repeated.
  for (bool expect : {true, false}) {
    ui.mouse_down(true);
    run();
    EXPECT_FALSE(changed);  // a press alone is not a click
    ui.mouse_down(false);
    run();
    EXPECT_TRUE(changed);
    EXPECT_EQ(value, expect);
    run();
    EXPECT_FALSE(changed);
  }
}

// A 100-point label gives a 146-point tab, 46 more than its text, whereas the single letter "A" is
// held at the 86-point minimum. The press and the click are separate results: pressed shows while
// the button is down, clicked on the frame it is released.
TEST(NavTab, ShortLabelKeepsMinimumWidthAndClickIsReported) {
  HeadlessUi ui;
  Response r;
  ImVec2 min, max;
  auto run = [&] {
    ui.frame([&] {
      r = NavTab("A", 0, false);
      min = ImGui::GetItemRectMin();
      max = ImGui::GetItemRectMax();
    });
  };
  run();
  EXPECT_FLOAT_EQ(max.x - min.x, 86.0f);
  EXPECT_FLOAT_EQ(max.y - min.y, 34.0f);
  EXPECT_FLOAT_EQ(nav_tab_width(100.0f), 146.0f);
  ui.mouse_at(min.x + 40, min.y + 17);
  run();
  EXPECT_TRUE(r.hovered);
  ui.mouse_down(true);
  run();
  EXPECT_TRUE(r.pressed);
  ui.mouse_down(false);
  run();
  EXPECT_TRUE(r.clicked);
}

// The order matters to the test that picks from the list: it clicks the first line and expects
// BTN_SIDE.
constexpr std::array<ComboOption, 3> kTriggerOptions{{
    {"BTN_SIDE", "Mouse4 (Back)"}, {"BTN_EXTRA", "Mouse5 (Forward)"}, {"BTN_LEFT", "Left Click"}}};

// A stored value matches an option whatever its case, so "btn_extra" finds BTN_EXTRA. A value
// outside the list, such as KEY_Q, is shown as it is instead of leaving the box blank.
TEST(ComboRow, ShowsOptionTextIgnoringCaseAndFallsBackToValue) {
  EXPECT_EQ(combo_display_text("btn_extra", kTriggerOptions), "Mouse5 (Forward)");
  EXPECT_EQ(combo_display_text("btn_left", kTriggerOptions), "Left Click");
  EXPECT_EQ(combo_display_text("KEY_Q", kTriggerOptions), "KEY_Q");
}

// Starts from a lower-case value and expects the option's own spelling afterwards, so picking a
// line stores the option's value and not its display text.
TEST(ComboRow, PickingALineSetsThatOptionsValue) {
  HeadlessUi ui;
  std::string value = "btn_extra";
  bool changed = false;
  ImVec2 box_min, box_max;
  auto run = [&] {
    ui.frame([&] {
      changed = ComboRow("Trigger", "trigger", value, kTriggerOptions);
    });
  };
  run();
  // The combo box is right-aligned, 178 wide, on a 32-high row.
  box_min = ImVec2(1397.0f - 178.0f, 0.0f);
  box_max = ImVec2(1397.0f, 32.0f);
  ui.mouse_at(box_min.x + 40, 16);
  run();
  ui.mouse_down(true);
  run();
  ui.mouse_down(false);
  run();
  run();  // the list lays itself out on its first frame
  // The list opens below the box; its first line is "Mouse4 (Back)".
  ImGuiWindow* popup = nullptr;
  // The popup's position is not available from the widget, so it is looked up in ImGui's internal
  // window list. WasActive describes the frame before the latest one, which is another reason the
  // list needs more than one frame on screen.
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if ((w->Flags & ImGuiWindowFlags_Popup) && w->WasActive) popup = w;
  ASSERT_NE(popup, nullptr) << "the list did not open";
  // Six points below the window padding falls inside the first line of the list.
  ui.mouse_at(popup->Pos.x + 20, popup->Pos.y + popup->WindowPadding.y + 6);
  run();
  ui.mouse_down(true);
  run();
  ui.mouse_down(false);
  run();
  EXPECT_TRUE(changed);
  EXPECT_EQ(value, "BTN_SIDE");
  (void)box_max;
}

// The label takes whichever text colour contrasts more with the accent. For the orange the dark
// text scores 6.34 against 2.76 for the light one, so dark wins; the dark slate 1E293B gets the
// light text.
TEST(AccentButton, LabelColourAndHoverFill) {
  EXPECT_EQ(accent_label_colour(rgb(0xD4, 0x82, 0x34)), kTextDark);
  EXPECT_EQ(accent_label_colour(rgb(0xFF, 0xFF, 0xFF)), kTextDark);
  EXPECT_EQ(accent_label_colour(rgb(0x1E, 0x29, 0x3B)), kTextPrimary);
  const double l = relative_luminance(rgb(0xD4, 0x82, 0x34));
  EXPECT_NEAR(contrast_dark_text(l), 6.34, 0.01);
  EXPECT_NEAR(contrast_light_text(l), 2.76, 0.01);
  EXPECT_EQ(accent_button_fill(rgb(255, 255, 255), 1.0f, false), rgb(255, 255, 255));
  // Full hover lightens each channel by 14: D4, 82, 34 become E2, 90, 42. White has no room left
  // and stays at 255, and with the last argument true the accent is used unchanged.
  EXPECT_EQ(accent_button_fill(rgb(0xD4, 0x82, 0x34), 1.0f, false), rgb(0xE2, 0x90, 0x42));
  EXPECT_EQ(accent_button_fill(rgb(0xD4, 0x82, 0x34), 1.0f, true), rgb(0xD4, 0x82, 0x34));
  for (auto hex : {"#D48234", "#5B9BD5", "#38B27A", "#D64F5C", "#CBD5E1", "#C97A63"})
    EXPECT_EQ(accent_label_colour(from_rgb(config::parse_hex_rgb(hex))), kTextDark) << hex;
}

TEST(Colours, PremultipliedAndMix) {
  // Undoing premultiplication scales each channel by 255 / alpha: 8 * 255 / 128 = 15.9, rounded to
  // 16. In the next case 255 * 255 / 38 is far over the range and is clamped to 255.
  EXPECT_EQ(from_premultiplied(8, 11, 16, 128), rgb(16, 22, 32, 128));
  EXPECT_EQ(from_premultiplied(255, 255, 255, 38), rgb(255, 255, 255, 38));
  // Alpha is mixed like the colour channels (0 and 200 give 100), and 127.5 rounds up to 128. A
  // factor of 2 in the next case is clamped to 1 instead of overshooting.
  EXPECT_EQ(mix(rgb(0, 0, 0, 0), rgb(255, 100, 10, 200), 0.5f), rgb(128, 50, 5, 100));
  EXPECT_EQ(mix(rgb(0, 0, 0), rgb(255, 255, 255), 2.0f), rgb(255, 255, 255));
}

// Both consoles are given the same 200, yet the one with two lines must be taller, so that number
// is not a fixed height. The empty console still keeps a visible box of more than 20 points.
TEST(LogConsole, EmptyListRendersWithoutLines) {
  HeadlessUi ui;
  const std::vector<std::string> none;
  const std::vector<std::string> some{"[start] a", "[stop] b"};
  float h_empty = 0, h_two = 0;
  ui.frame([&] {
    LogConsole("a", none, 200);
    h_empty = ImGui::GetItemRectSize().y;
    LogConsole("b", some, 200);
    h_two = ImGui::GetItemRectSize().y;
  });
  EXPECT_GT(h_empty, 20.0f);
  EXPECT_GT(h_two, h_empty);
}

// Whether the console's last drawn line lies inside its visible area.
bool last_line_visible(std::string_view id) {
  // Relies on the rectangles LogConsole records under these two names. If either is missing the
  // answer is false, and half a point of slack absorbs rounding.
  const auto view = find_item_rect(std::string(id) + " view");
  const auto last = find_item_rect(std::string(id) + " last line");
  if (!view || !last) return false;
  return last->top >= view->top - 0.5f && last->bottom <= view->bottom + 0.5f;
}

TEST(LogConsole, FollowsTheNewestLineUnlessScrolledUpAndWrapsLongLines) {
  HeadlessUi ui;
  std::vector<std::string> log;
  const auto draw = [&] {
    // Forgets earlier rectangles, so that a later lookup can find only what the latest frame drew.
    clear_item_rects();
    ui.frame([&] { LogConsole("engine_log", log, 150.0f); });
  };
  // 50 start/stop cycles, one frame per line, the failed start last.
  for (int i = 0; i < 50; ++i) {
    log.push_back("[start] Native ASM active (Blade Ball Clash · 120 KPS/ch)");
    draw();
    log.push_back("[stop] Engine stopped after " + std::to_string(i) + " presses");
    draw();
  }
  log.push_back("[error] Could not open /dev/uinput: Permission denied");
  draw();
  // ImGui applies a requested scroll position when the window next begins, so the view needs
  // another frame to settle before it is measured. The same holds for the doubled draws further
  // down.
  draw();
  const auto view = find_item_rect("engine_log view");
  ASSERT_TRUE(view);
  EXPECT_TRUE(last_line_visible("engine_log")) << "the newest line is below the visible area";

  // Scrolled up, the view stays where the player put it as lines arrive.
  ui.mouse_at(view->centre_x(), view->centre_y());
  // A positive wheel value scrolls up. It reaches the console only because the pointer was placed
  // over its centre.
  ImGui::GetIO().MouseWheel = 5.0f;
  draw();
  ImGui::GetIO().MouseWheel = 0.0f;
  log.push_back("[start] again");
  draw();
  draw();
  EXPECT_FALSE(last_line_visible("engine_log")) << "the view jumped away from where the player scrolled";

  // Back at the end, it follows again; a long line wraps inside the console.
  ImGui::GetIO().MouseWheel = -100.0f;
  draw();
  ImGui::GetIO().MouseWheel = 0.0f;
  draw();
  // The 300 letters contain no space, so wrapping has to break inside the word. The height check
  // below asks for more than two lines of 12-point text.
  log.push_back("[error] " + std::string(300, 'x'));
  draw();
  draw();
  EXPECT_TRUE(last_line_visible("engine_log"));
  const auto last = find_item_rect("engine_log last line");
  ASSERT_TRUE(last);
  EXPECT_LE(last->right, view->right + 0.5f) << "a long line runs past the console";
  EXPECT_GT(last->bottom - last->top, 2.0f * text_size("Ag", 12.0f).y) << "a long line was not wrapped";
}

// A widget inside BeginDisabled() ignores the pointer and paints every
// vertex at the disabled alpha.
TEST(DisabledWidgets, IgnoreClicksAndDrawDimmed) {
  HeadlessUi ui;
  bool value = false;
  float slider = 5.0f;
  std::optional<ItemRect> chip, sw;
  // Draws one chip and returns the highest alpha among its vertices. The result of the click goes
  // out through the reference, as the return value is taken by the alpha.
  auto max_alpha = [](bool disabled, HeadlessUi& u, bool& clicked) {
    unsigned highest = 0;
    u.frame([&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
      // Everything before this index belongs to the window itself; counting it would mix the
      // background's alpha into the chip's.
      const int first = dl->VtxBuffer.Size;
      ImGui::BeginDisabled(disabled);
      clicked = SegmentChip("Chip", true, kAccent, 28.0f).clicked;
      ImGui::EndDisabled();
      for (int i = first; i < dl->VtxBuffer.Size; ++i)
        highest = std::max(highest, static_cast<unsigned>((dl->VtxBuffer[i].col >> IM_COL32_A_SHIFT) & 0xFF));
    });
    return highest;
  };
  bool clicked = false;
  const unsigned enabled_alpha = max_alpha(false, ui, clicked);
  const unsigned disabled_alpha = max_alpha(true, ui, clicked);
  EXPECT_EQ(enabled_alpha, 255u);  // the label is opaque
  // The extra 1 allows for rounding: a disabled alpha of 0.6 would give a limit of 154.
  EXPECT_LE(disabled_alpha, static_cast<unsigned>(255 * ImGui::GetStyle().DisabledAlpha + 1));

  auto run = [&] {
    ui.frame([&] {
      ImGui::BeginDisabled(true);
      clicked = SegmentChip("Chip", false, kAccent, 28.0f).clicked;
      (void)GlassSwitch("Switch", value, kAccent);
      (void)SliderRow("Slide", "x", slider, 0.0f, 10.0f, kAccent);
      ImGui::EndDisabled();
    });
  };
  clear_item_rects();
  run();
  chip = find_item_rect("Chip");
  sw = find_item_rect("Switch");
  const auto track = find_item_rect("Slide");
  ASSERT_TRUE(chip && sw && track);
  // Each widget gets a complete click near its left edge. On an enabled slider that spot would set
  // the value to 0, so the final check for 5 would notice it, just as the switch would have turned
  // true.
  for (const ItemRect& r : std::array{*chip, *sw, *track}) {
    ui.mouse_at(r.left + 2.0f, r.centre_y());
    run();
    ui.mouse_down(true);
    run();
    EXPECT_FALSE(clicked);
    ui.mouse_down(false);
    run();
    EXPECT_FALSE(clicked);
  }
  EXPECT_FALSE(value);
  EXPECT_EQ(slider, 5.0f);
}

// Space on a keyboard-focused button activates it like a click; on a
// slider's track it does not move the value to the pointer.
TEST(KeyboardActivation, SpaceClicksTheFocusedButtonOnly) {
  HeadlessUi ui;
  ImGuiIO& io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // Ties ImGui's Space key to slot 32 of KeysDown, the slot the closure below sets.
  io.KeyMap[ImGuiKey_Space] = 32;
  ImGuiID button_id = 0, slider_id = 0;
  bool clicked = false;
  float slider = 5.0f;
  ImGuiWindow* window = nullptr;
  auto run = [&] {
    ui.frame([&] {
      window = ImGui::GetCurrentWindow();
      clicked = AccentButton("Start Engine", 5, kAccent, 200.0f, 40.0f).clicked;
      button_id = ImGui::GetItemID();
      (void)SliderRow("Slide", "x", slider, 0.0f, 10.0f, kAccent);
      slider_id = ImGui::GetItemID();
    });
  };
  run();
  ui.mouse_at(1300.0f, 700.0f);  // the pointer far from both
  // Focuses the item directly and unhides the navigation highlight, without which ImGui does not
  // let the keyboard activate the focused item. Space is down only in frame 1, giving a clean
  // press and release. Because clicked is overwritten every frame, seen keeps whether it was ever
  // true.
  auto press_space_on = [&](ImGuiID id) {
    bool seen = false;
    ImGui::SetFocusID(id, window);
    ImGui::GetCurrentContext()->NavDisableHighlight = false;
    for (int frame = 0; frame < 4; ++frame) {
      io.KeysDown[32] = frame == 1;
      run();
      seen = seen || clicked;
    }
    return seen;
  };
  EXPECT_TRUE(press_space_on(button_id));
  EXPECT_FALSE(press_space_on(slider_id));
  // With the pointer at x = 1300, a slider that treated Space as a click would have jumped to
  // about 9.4.
  EXPECT_EQ(slider, 5.0f);
}

}  // namespace
}  // namespace kv::ui
