#include <gtest/gtest.h>

#include <array>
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

TEST(Colours, PremultipliedAndMix) {
  EXPECT_EQ(from_premultiplied(8, 11, 16, 128), rgb(16, 22, 32, 128));
  EXPECT_EQ(from_premultiplied(255, 255, 255, 38), rgb(255, 255, 255, 38));
  EXPECT_EQ(mix(rgb(0, 0, 0, 0), rgb(255, 100, 10, 200), 0.5f), rgb(128, 50, 5, 100));
  EXPECT_EQ(mix(rgb(0, 0, 0), rgb(255, 255, 255), 2.0f), rgb(255, 255, 255));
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

}  // namespace
}  // namespace kv::ui
