#include "ui/widgets/widgets.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <string>

#include "config/app_config.h"
#include "headless.h"
#include "ui/app/app.h"
#include "ui/base/layout.h"

namespace kv::ui {
namespace {

using testing::HeadlessUi;

constexpr Rgba8 kAccent = rgb(0xD4, 0x82, 0x34);

// A slider over a full-width 1397-point window: its track row starts at
// y = label line height + item spacing.
struct SliderProbe {
  float value = 0;
  bool changed = false;
  ImVec2 track_min, track_max;
  void run(HeadlessUi& ui, float min, float max) {
    ui.frame([&] {
      changed = SliderRow("Speed", "x", value, min, max, kAccent);
      track_min = ImGui::GetItemRectMin();
      track_max = ImGui::GetItemRectMax();
    });
  }
};

TEST(SliderRow, ClickAtFarLeftSetsExactlyMinAndDragPastRightSetsExactlyMax) {
  HeadlessUi ui;
  SliderProbe s;
  s.value = 0.7f;
  s.run(ui, 0.25f, 2.0f);
  const float cy = (s.track_min.y + s.track_max.y) * 0.5f;
  ui.mouse_at(s.track_min.x + 1.0f, cy);
  s.run(ui, 0.25f, 2.0f);
  ui.mouse_down(true);
  s.run(ui, 0.25f, 2.0f);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.value, 0.25f);
  // Drag beyond the right end with the button held.
  ui.mouse_at(s.track_max.x + 300.0f, cy);
  s.run(ui, 0.25f, 2.0f);
  EXPECT_TRUE(s.changed);
  EXPECT_EQ(s.value, 2.0f);
  ui.mouse_down(false);
  s.run(ui, 0.25f, 2.0f);
  EXPECT_FALSE(s.changed);
  EXPECT_EQ(s.value, 2.0f);
}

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

TEST(NavTab, ShortLabelKeepsMinimumWidthAndClickIsReported) {
  HeadlessUi ui;
  Response r;
  ImVec2 min, max;
  auto run = [&] {
    ui.frame([&] {
      r = NavTab("A", Glyph::bolt, false);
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

constexpr std::array<ComboOption, 3> kTriggerOptions{{
    {"BTN_SIDE", "Mouse4 (Back)"}, {"BTN_EXTRA", "Mouse5 (Forward)"}, {"BTN_LEFT", "Left Click"}}};

TEST(ComboRow, ShowsOptionTextIgnoringCaseAndFallsBackToValue) {
  EXPECT_EQ(combo_display_text("btn_extra", kTriggerOptions), "Mouse5 (Forward)");
  EXPECT_EQ(combo_display_text("btn_left", kTriggerOptions), "Left Click");
  EXPECT_EQ(combo_display_text("KEY_Q", kTriggerOptions), "KEY_Q");
}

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
  for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
    if ((w->Flags & ImGuiWindowFlags_Popup) && w->WasActive) popup = w;
  ASSERT_NE(popup, nullptr) << "the list did not open";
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

TEST(AccentButton, LabelColourAndHoverFill) {
  EXPECT_EQ(accent_label_colour(rgb(0xD4, 0x82, 0x34)), kTextDark);
  EXPECT_EQ(accent_label_colour(rgb(0xFF, 0xFF, 0xFF)), kTextDark);
  EXPECT_EQ(accent_label_colour(rgb(0x1E, 0x29, 0x3B)), kTextPrimary);
  const double l = relative_luminance(rgb(0xD4, 0x82, 0x34));
  EXPECT_NEAR(contrast_dark_text(l), 6.34, 0.01);
  EXPECT_NEAR(contrast_light_text(l), 2.76, 0.01);
  EXPECT_EQ(accent_button_fill(rgb(255, 255, 255), 1.0f, false), rgb(255, 255, 255));
  EXPECT_EQ(accent_button_fill(rgb(0xD4, 0x82, 0x34), 1.0f, false), rgb(0xE2, 0x90, 0x42));
  EXPECT_EQ(accent_button_fill(rgb(0xD4, 0x82, 0x34), 1.0f, true), rgb(0xD4, 0x82, 0x34));
  for (auto hex : {"#D48234", "#5B9BD5", "#38B27A", "#D64F5C", "#CBD5E1", "#C97A63"})
    EXPECT_EQ(accent_label_colour(from_rgb(config::parse_hex_rgb(hex))), kTextDark) << hex;
}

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
  const auto view = find_item_rect(std::string(id) + " view");
  const auto last = find_item_rect(std::string(id) + " last line");
  if (!view || !last) return false;
  return last->top >= view->top - 0.5f && last->bottom <= view->bottom + 0.5f;
}

TEST(LogConsole, FollowsTheNewestLineUnlessScrolledUpAndWrapsLongLines) {
  HeadlessUi ui;
  std::vector<std::string> log;
  const auto draw = [&] {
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
  draw();
  const auto view = find_item_rect("engine_log view");
  ASSERT_TRUE(view);
  EXPECT_TRUE(last_line_visible("engine_log")) << "the newest line is below the visible area";

  // Scrolled up, the view stays where the player put it as lines arrive.
  ui.mouse_at(view->centre_x(), view->centre_y());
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
  auto max_alpha = [](bool disabled, HeadlessUi& u, bool& clicked) {
    unsigned highest = 0;
    u.frame([&] {
      ImDrawList* dl = ImGui::GetWindowDrawList();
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

// Space or Enter on a keyboard-focused button activates it like a click; on
// a slider's track neither moves the value to the pointer, and Enter opens
// the box that types a value. Alike on every toolkit release (before 1.89
// the toolkit itself pressed a button on Space only).
TEST(KeyboardActivation, SpaceAndEnterClickTheFocusedButtonOnly) {
  for (const ImGuiKey activate : {ImGuiKey_Space, ImGuiKey_Enter}) {
    const bool enter = activate == ImGuiKey_Enter;
    SCOPED_TRACE(enter ? "Enter" : "Space");
    HeadlessUi ui;
    ui.enable_keyboard();
    ImGuiID button_id = 0, slider_id = 0;
    bool clicked = false;
    float slider = 5.0f;
    ImGuiWindow* window = nullptr;
    auto run = [&] {
      ui.frame([&] {
        window = ImGui::GetCurrentWindow();
        clicked = AccentButton("Start Engine", Glyph::play, kAccent, 200.0f, 40.0f).clicked;
        button_id = ImGui::GetItemID();
        (void)SliderRow("Slide", "x", slider, 0.0f, 10.0f, kAccent);
        slider_id = ImGui::GetItemID();
      });
    };
    run();
    ui.mouse_at(1300.0f, 700.0f);  // the pointer far from both
    auto press_on = [&](ImGuiID id) {
      int clicks = 0;
      ImGui::SetFocusID(id, window);
      ImGui::GetCurrentContext()->NavDisableHighlight = false;
      for (int frame = 0; frame < 4; ++frame) {
        ui.key(activate, frame == 1);
        run();
        clicks += clicked ? 1 : 0;
      }
      return clicks;
    };
    EXPECT_EQ(press_on(button_id), 1);
    EXPECT_EQ(press_on(slider_id), 0);
    EXPECT_EQ(slider, 5.0f);
    EXPECT_EQ(ImGui::TempInputIsActive(slider_id), enter) << "the value box after the key on the slider";
  }
}

// A button that became disabled while it held the keyboard focus (an action
// started elsewhere) ignores Space and Enter.
TEST(KeyboardActivation, AButtonDisabledUnderTheFocusIsNotPressed) {
  HeadlessUi ui;
  ui.enable_keyboard();
  ui.mouse_at(-100.0f, -100.0f);
  bool disabled = false;
  int clicks = 0;
  ImGuiID id = 0;
  ImGuiWindow* window = nullptr;
  auto run = [&] {
    ui.frame([&] {
      window = ImGui::GetCurrentWindow();
      ImGui::BeginDisabled(disabled);
      clicks += GhostButton("Kill Zombie", Glyph::stop, 160.0f, 34.0f).clicked ? 1 : 0;
      id = ImGui::GetItemID();
      ImGui::EndDisabled();
    });
  };
  run();
  ImGui::SetFocusID(id, window);
  ImGui::GetCurrentContext()->NavDisableHighlight = false;
  run();
  ui.press(ImGuiKey_Space, run);
  ASSERT_EQ(clicks, 1) << "Space on the enabled button";
  disabled = true;
  run();
  ASSERT_EQ(ImGui::GetFocusID(), id);
  const ImGuiKey keys[] = {ImGuiKey_Space, ImGuiKey_Enter};
  for (const ImGuiKey key : keys) ui.press(key, run);
  EXPECT_EQ(clicks, 1) << "a disabled button was pressed from the keyboard";
}

// A slider with keyboard focus and a button to its right: Left/Right move
// the slider (Shift for ten steps) and keep the focus on it instead of
// moving it to the button.
TEST(SliderRow, FocusedSliderMovesWithArrowsAndKeepsTheFocus) {
  HeadlessUi ui;
  ui.enable_keyboard();
  float value = 50.0f;
  bool changed = false;
  ImGuiID slider_id = 0, button_id = 0;
  ImGuiWindow* window = nullptr;
  auto run = [&] {
    ui.frame([&] {
      window = ImGui::GetCurrentWindow();
      changed = SliderRow("Rate", "x", value, 0.0f, 100.0f, kAccent, 2.0f) || changed;
      slider_id = ImGui::GetItemID();
      const ImVec2 track = ImGui::GetItemRectMin();
      ImGui::SetCursorScreenPos(ImVec2(1300.0f, track.y));
      (void)GhostButton("Beside", std::nullopt, 60.0f, 22.0f);
      button_id = ImGui::GetItemID();
    });
  };
  run();
  ui.mouse_at(-100.0f, -100.0f);
  ImGui::SetFocusID(slider_id, window);
  ImGui::GetCurrentContext()->NavDisableHighlight = false;
  run();
  struct Step {
    ImGuiKey key;
    bool shift;
    float expect;
  } steps[] = {{ImGuiKey_RightArrow, false, 52.0f}, {ImGuiKey_RightArrow, true, 72.0f},
               {ImGuiKey_LeftArrow, false, 70.0f},  {ImGuiKey_LeftArrow, true, 50.0f},
               {ImGuiKey_RightArrow, true, 70.0f},  {ImGuiKey_RightArrow, true, 90.0f},
               {ImGuiKey_RightArrow, true, 100.0f}};
  for (const Step& s : steps) {
    changed = false;
    ui.modifier(compat::Modifier::shift, s.shift);
    ui.press(s.key, run);
    ui.modifier(compat::Modifier::shift, false);
    run();
    EXPECT_TRUE(changed) << s.expect;
    EXPECT_FLOAT_EQ(value, s.expect);
    EXPECT_EQ(ImGui::GetFocusID(), slider_id) << "the arrow moved the focus away (button " << button_id << ")";
  }
  // At the end of the range a further press changes nothing.
  changed = false;
  ui.press(ImGuiKey_RightArrow, run);
  EXPECT_FALSE(changed);
  EXPECT_FLOAT_EQ(value, 100.0f);

  // A slider the pointer clicked takes the very next arrow press.
  ImGui::ClearActiveID();
  ImGui::SetFocusID(button_id, window);
  run();
  ImRect track;
  ui.frame([&] {
    (void)SliderRow("Rate", "x", value, 0.0f, 100.0f, kAccent, 2.0f);
    track = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  });
  ui.mouse_at(track.Min.x + 8.0f + (track.GetWidth() - 16.0f) * 0.5f, track.GetCenter().y);
  run();
  ui.mouse_down(true);
  run();
  ui.mouse_down(false);
  run();
  ASSERT_NEAR(value, 50.0f, 0.5f);
  ASSERT_EQ(ImGui::GetFocusID(), slider_id);
  const float clicked = value;
  ui.press(ImGuiKey_RightArrow, run);
  EXPECT_FLOAT_EQ(value, clicked + 2.0f) << "the first arrow press after a click was lost";
}

TEST(SliderRow, KeyStepTable) {
  struct Case {
    float value, step;
    int direction;
    bool large;
    float expect;
  } cases[] = {{5.0f, 0.0f, 1, false, 5.1f},
               {5.0f, 0.0f, -1, true, 4.0f},
               {0.5f, 1.0f, -1, false, 0.0f},
               {9.5f, 1.0f, 1, true, 10.0f},
               {4.0f, 0.25f, 1, true, 6.5f}};
  for (const auto& c : cases)
    EXPECT_FLOAT_EQ(slider_key_step(c.value, 0.0f, 10.0f, c.step, c.direction, c.large), c.expect)
        << c.value << " step " << c.step << " dir " << c.direction;
}

TEST(SliderRow, TypedValueTable) {
  struct Case {
    const char* text;
    std::optional<float> expect;
  } cases[] = {{"12.5", 12.5f},      {" 7 ", 7.0f},         {"1e3", 100.0f},
               {"-4", 0.0f},         {"", std::nullopt},    {"-", std::nullopt},
               {"3x", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(slider_typed_value(c.text, 0.0f, 100.0f), c.expect) << c.text;
}

// Ctrl+click on the track opens a box to type a value; the typed number,
// clamped to the range, becomes the value and Enter closes the box.
TEST(SliderRow, CtrlClickTypesAValue) {
  HeadlessUi ui;
  ui.enable_keyboard();
  ImGuiIO& io = ImGui::GetIO();
  SliderProbe s;
  s.value = 20.0f;
  s.run(ui, 10.0f, 600.0f);
  const float cy = (s.track_min.y + s.track_max.y) * 0.5f;
  const float x = s.track_min.x + 300.0f;
  ui.mouse_at(x, cy);
  s.run(ui, 10.0f, 600.0f);
  ui.modifier(compat::Modifier::ctrl, true);
  ui.mouse_down(true);
  s.run(ui, 10.0f, 600.0f);
  ui.mouse_down(false);
  s.run(ui, 10.0f, 600.0f);
  ui.modifier(compat::Modifier::ctrl, false);
  EXPECT_EQ(s.value, 20.0f) << "a Ctrl+click must not move the value to the pointer";
  ASSERT_TRUE(ImGui::TempInputIsActive(ImGui::GetActiveID())) << "no value box after Ctrl+click";
  bool changed = false;
  for (const char c : std::string("437")) {
    io.AddInputCharacter(static_cast<unsigned>(c));
    s.run(ui, 10.0f, 600.0f);
    changed = changed || s.changed;
  }
  EXPECT_TRUE(changed);
  EXPECT_EQ(s.value, 437.0f);
  ui.press(ImGuiKey_Enter, [&] { s.run(ui, 10.0f, 600.0f); });
  EXPECT_EQ(ImGui::GetActiveID(), 0u) << "Enter leaves the box";
  // The track is a slider again: a plain click sets the value at the pointer.
  ui.mouse_down(true);
  s.run(ui, 10.0f, 600.0f);
  ui.mouse_down(false);
  s.run(ui, 10.0f, 600.0f);
  EXPECT_FLOAT_EQ(s.value, slider_value_at(x, s.track_min.x, s.track_max.x - s.track_min.x, 10.0f, 600.0f));
}

// Every clickable widget outlines itself while it holds the keyboard focus,
// and only then.
TEST(FocusRing, EveryWidgetOutlinesItsBoxWhenFocused) {
  struct Widget {
    const char* name;
    std::function<void()> draw;
  };
  bool on = false;
  float slider = 3.0f;
  const Widget widgets[] = {
      {"AccentButton", [] { (void)AccentButton("Accent", Glyph::play, kAccent, 160.0f, 40.0f); }},
      {"GhostButton", [] { (void)GhostButton("Ghost", Glyph::reset, 160.0f, 32.0f); }},
      {"IconButton", [] { (void)IconButton("##icon", Glyph::trash, true, 30.0f); }},
      {"NavTab", [] { (void)NavTab("Tab", Glyph::target, false); }},
      {"SegmentChip", [] { (void)SegmentChip("Chip", false, kAccent, 28.0f); }},
      {"GlassSwitch", [&] { (void)GlassSwitch("##switch", on, kAccent); }},
      {"ToggleRow", [&] { (void)ToggleRow("Toggle", "", on, kAccent); }},
      {"SliderRow", [&] { (void)SliderRow("Slider", "x", slider, 0.0f, 10.0f, kAccent); }},
  };
  for (const Widget& widget : widgets) {
    HeadlessUi ui;
    ui.enable_keyboard();
    ui.mouse_at(-100.0f, -100.0f);
    ImGuiID id = 0;
    ImRect box;
    ImGuiWindow* window = nullptr;
    int ring_vertices = 0;
    auto run = [&] {
      ui.frame([&] {
        window = ImGui::GetCurrentWindow();
        ImGui::SetCursorScreenPos(ImVec2(100.0f, 100.0f));
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const int first = dl->VtxBuffer.Size;
        widget.draw();
        id = ImGui::GetItemID();
        box = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
        // Vertices in a band just outside the box: only an outline puts any there.
        ImRect outer = box, inner = box;
        outer.Expand(4.5f);
        inner.Expand(1.2f);
        ring_vertices = 0;
        for (int i = first; i < dl->VtxBuffer.Size; ++i) {
          const ImVec2 p = dl->VtxBuffer[i].pos;
          if (outer.Contains(p) && !inner.Contains(p)) ++ring_vertices;
        }
      });
    };
    run();
    run();
    EXPECT_EQ(ring_vertices, 0) << widget.name << " outlined without focus";
    ImGui::SetFocusID(id, window);
    ImGui::GetCurrentContext()->NavDisableHighlight = false;
    run();
    EXPECT_GT(ring_vertices, 0) << widget.name << " shows no focus outline";
  }
}

// space(n) leaves exactly n points between the item above and the next
// one, for gaps smaller and larger than the item spacing (10).
TEST(Space, LeavesExactlyTheAskedGap) {
  HeadlessUi ui;
  for (const float gap : {4.0f, 6.0f, 10.0f, 14.0f, 24.0f}) {
    float caption_bottom = 0, button_top = 0;
    ui.frame([&] {
      Caption("Drop any PNG, JPG, WEBP, GIF, MP4, WEBM, MKV, or MOV file anywhere onto this window.");
      caption_bottom = ImGui::GetItemRectMax().y;
      space(gap);
      (void)AccentButton("Browse Image or Video", Glyph::upload, kAccent, 300.0f, 42.0f);
      button_top = ImGui::GetItemRectMin().y;
    });
    EXPECT_FLOAT_EQ(button_top - caption_bottom, gap);
  }
  EXPECT_FLOAT_EQ(gap_advance(10.0f, 10.0f), 0.0f);
}

// Text fields and combo boxes stroke their frame by state as the glass
// theme asks.
TEST(GlassField, StrokeByState) {
  const Rgba8 accent = kAccent;
  EXPECT_EQ(field_stroke(FieldState::inactive, accent).colour, rgb(255, 255, 255, 68));
  EXPECT_EQ(field_stroke(FieldState::inactive, accent).width, 1.0f);
  EXPECT_EQ(field_stroke(FieldState::hovered, accent).colour, accent);
  EXPECT_EQ(field_stroke(FieldState::hovered, accent).width, 1.5f);
  EXPECT_EQ(field_stroke(FieldState::active, accent).width, 1.0f);
  EXPECT_EQ(field_stroke(FieldState::open, accent).colour, accent);
}

}  // namespace
}  // namespace kv::ui
