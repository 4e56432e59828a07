// Destructive buttons ask once: the rule on its own, and the button it drives
// under the mouse and the keyboard.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <vector>

#include "headless.h"
#include "ui/widgets/confirm_click.h"
#include "ui/widgets/widgets.h"

namespace kv::ui {
namespace {

constexpr std::uint64_t kS = 1'000'000'000ULL;

TEST(ConfirmRule, SecondActivationWithinThreeSecondsConfirms) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> clicks;  // monotonic times of the activations
    std::vector<bool> confirms;
  };
  const std::uint64_t t0 = 500 * kS;
  const Case cases[] = {
      {"one click does nothing", {t0}, {false}},
      {"second click at once", {t0, t0 + 1}, {false, true}},
      {"second click just inside", {t0, t0 + 3 * kS - 1}, {false, true}},
      {"at three seconds it has reset", {t0, t0 + 3 * kS}, {false, false}},
      {"a late click arms again", {t0, t0 + 5 * kS, t0 + 6 * kS}, {false, false, true}},
      {"a confirmed action needs two new clicks", {t0, t0 + kS, t0 + 2 * kS}, {false, true, false}},
      {"a clock that went back does not confirm", {t0, t0 - kS}, {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfirmState s;
    for (std::size_t i = 0; i < c.clicks.size(); ++i) EXPECT_EQ(confirm_activate(s, c.clicks[i]), c.confirms[i]) << i;
  }
}

TEST(ConfirmRule, ArmedOnlyWithinTheWindow) {
  ConfirmState s;
  EXPECT_FALSE(confirm_armed(s, 10 * kS));
  ASSERT_FALSE(confirm_activate(s, 10 * kS));
  EXPECT_TRUE(confirm_armed(s, 10 * kS));
  EXPECT_TRUE(confirm_armed(s, 12 * kS));
  EXPECT_FALSE(confirm_armed(s, 13 * kS));
  EXPECT_FALSE(s.armed) << "an expired arming is dropped";
}

class ConfirmButton : public ::testing::Test {
 protected:
  testing::HeadlessUi ui_;
  std::uint64_t now_ = 100 * kS;
  int confirmed_ = 0;

  void frame(const std::function<void()>& before = {}) {
    clear_item_rects();
    ui_.frame([&] {
      if (before) before();
      ImGui::SetCursorScreenPos(ImVec2(40, 40));
      if (ConfirmGhostButton("wipe", "Wipe All", Glyph::trash, 92.0f, 28.0f, now_)) ++confirmed_;
    });
  }
  void click(std::string_view label) {
    // The last frame shows what the click made of the button.
    ASSERT_TRUE(testing::click(ui_, label, [&] { frame(); })) << label << " is not shown";
  }
};

TEST_F(ConfirmButton, FirstClickAsksSecondRunsAndItResetsAfterThreeSeconds) {
  click("Wipe All");
  EXPECT_EQ(confirmed_, 0);
  EXPECT_TRUE(find_item_rect(kConfirmLabel)) << "the button does not ask";
  EXPECT_FALSE(find_item_rect("Wipe All"));
  click(kConfirmLabel);
  EXPECT_EQ(confirmed_, 1);
  EXPECT_TRUE(find_item_rect("Wipe All")) << "after confirming the button reads its label again";

  click("Wipe All");
  now_ += 3 * kS;
  frame();
  EXPECT_TRUE(find_item_rect("Wipe All")) << "the question stays past three seconds";
  click("Wipe All");
  EXPECT_EQ(confirmed_, 1) << "a click after the question expired ran the action";
}

// Space or Enter on the focused button asks, and the same key again
// confirms: keyboard focus moves with the button when its label changes.
TEST_F(ConfirmButton, KeyboardActivationAsksAndConfirmsToo) {
  ui_.enable_keyboard();
  frame([] {
    ImGui::PushID("wipe");
    ImGui::SetFocusID(ImGui::GetID("Wipe All"), ImGui::GetCurrentWindow());
    ImGui::PopID();
    ImGui::GetCurrentContext()->NavDisableHighlight = false;
  });
  for (const ImGuiKey key : {ImGuiKey_Space, ImGuiKey_Enter}) {
    SCOPED_TRACE(key == ImGuiKey_Enter ? "Enter" : "Space");
    const int before = confirmed_;
    auto press = [&] {
      ui_.press(key, [&] { frame(); });
      frame();
    };
    press();
    EXPECT_EQ(confirmed_, before);
    ASSERT_TRUE(find_item_rect(kConfirmLabel)) << "keyboard activation did not arm the button";
    press();
    EXPECT_EQ(confirmed_, before + 1) << "a second keyboard activation did not confirm";
    EXPECT_TRUE(find_item_rect("Wipe All")) << "after confirming the button reads its label again";
  }
}

}  // namespace
}  // namespace kv::ui
